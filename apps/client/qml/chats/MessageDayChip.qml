import QtQuick
import Velmor

// The day above a message that begins a new calendar day: a centred pill.
Item {
    id: chip
    property string label: ""
    implicitHeight: 36
    Rectangle {
        objectName: "dayChip"
        anchors.centerIn: parent
        width: dayText.implicitWidth + 20
        height: 24
        radius: 12
        color: VelmorTheme.surfaceContainerHigh
        VelmorText {
            id: dayText
            anchors.centerIn: parent
            role: "labelSmall"
            text: chip.label
            textFormat: Text.PlainText
            color: VelmorTheme.onSurfaceVariant
        }
    }
}
