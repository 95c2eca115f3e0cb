import QtQuick
import Velmor

// Under the header while the disappearing timer runs: a timer icon and how long new messages last.
Rectangle {
    id: strip
    objectName: "disappearingStrip"
    property var controller: null
    readonly property string text: controller ? controller.stripText : ""
    visible: text.length > 0
    implicitHeight: visible ? 36 : 0
    color: VelmorTheme.surfaceContainer

    Row {
        anchors.centerIn: parent
        spacing: 8
        VelmorIcon {
            name: "timer"
            size: 18
            color: VelmorTheme.onSurfaceVariant
            anchors.verticalCenter: parent.verticalCenter
        }
        VelmorText {
            objectName: "stripText"
            anchors.verticalCenter: parent.verticalCenter
            role: "bodySmall"
            text: strip.text
            textFormat: Text.PlainText
            color: VelmorTheme.onSurfaceVariant
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: VelmorTheme.outlineVariant
    }
}
