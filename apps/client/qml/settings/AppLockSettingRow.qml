import QtQuick
import Velmor

// The settings row of the app lock: a switch that turns the lock on (after a verification) or off.
// Shown only while signed in; the settings page puts it in its Security section.
VelmorListTile {
    id: row
    objectName: "appLockSettingRow"
    readonly property var lock: AppLock.controller
    readonly property bool canChange: lock !== null && lock.available && !lock.busy
    visible: lock !== null && Shell.session.signedIn
    title: "Face ID lock"
    subtitle: lock !== null && lock.available
        ? "Require Face ID, Touch ID, or biometrics when opening Velmor" : "Not available on this device"
    subtitleLines: 2
    enabled: canChange
    // The switch only shows the state; the row (click, Space, Enter) asks for the change.
    onClicked: change()
    trailing: Component {
        VelmorSwitch {
            objectName: "appLockSwitch"
            focusPolicy: Qt.NoFocus
            checkable: false
            checked: row.lock !== null && row.lock.enabled
            enabled: row.canChange
            onClicked: row.change()
        }
    }
    function change() {
        if (!canChange) return
        lock.requestSetEnabled(!lock.enabled)
    }
    Connections {
        target: row.lock
        function onSetEnabledFinished(on, accepted) {
            // Turning the lock off never shows the failure.
            if (on && !accepted) Shell.services.showMessage("Could not enable Face ID lock")
        }
    }
}
