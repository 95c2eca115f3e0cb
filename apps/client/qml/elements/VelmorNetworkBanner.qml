import QtQuick
import QtQuick.Layouts
import Velmor

// "Waiting for network" strip; takes no space while not shown.
Rectangle {
    id: root
    property bool shown: false
    visible: shown
    implicitHeight: shown ? row.implicitHeight + 16 : 0
    implicitWidth: shown ? row.implicitWidth + 32 : 0
    color: VelmorTheme.surfaceContainerHigh

    RowLayout {
        id: row
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        VelmorIcon { name: "cloud_off"; size: 16 }
        VelmorText {
            textFormat: Text.PlainText
            role: "labelMedium"
            font.weight: 600
            text: "Waiting for network"
            color: VelmorTheme.onSurfaceVariant
        }
    }
}
