import QtQuick
import QtQuick.Templates as T
import Velmor

// One entry of a VelmorMenu: an optional icon and the text in body-large; `destructive` entries
// are in the error colour.
T.MenuItem {
    id: control
    property string iconName: ""
    property bool destructive: false
    readonly property color contentColor: !enabled ? VelmorTheme.alpha(VelmorTheme.onSurface, 38)
        : destructive ? VelmorTheme.error : VelmorTheme.onSurface

    implicitWidth: Math.max(200, row.implicitWidth + leftPadding + rightPadding)
    implicitHeight: 44
    leftPadding: 16
    rightPadding: 16
    font.family: VelmorType.body
    font.pixelSize: 16
    Keys.onReturnPressed: triggered()
    Keys.onEnterPressed: triggered()

    contentItem: Item {
        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            VelmorIcon {
                visible: control.iconName.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: control.iconName
                size: 20
                color: control.destructive ? VelmorTheme.error : VelmorTheme.onSurfaceVariant
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                textFormat: Text.PlainText
                font: control.font
                color: control.contentColor
            }
        }
    }
    background: Rectangle {
        color: VelmorTheme.alpha(VelmorTheme.onSurface,
                                 control.down ? 12 : control.highlighted || control.hovered ? 8 : 0)
        VelmorFocusRing { target: control; cornerRadius: 4; anchors.margins: 2 }
    }
}
