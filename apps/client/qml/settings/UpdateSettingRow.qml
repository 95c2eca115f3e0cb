import QtQuick
import Velmor

// The settings row that checks for an update now, whatever the daily throttle says.
VelmorListTile {
    objectName: "updateSettingRow"
    readonly property var updates: Updates.controller
    title: "Check for updates"
    subtitle: "Install the latest Velmor without leaving the app"
    enabled: updates !== null
    onClicked: updates.checkForUpdates()
}
