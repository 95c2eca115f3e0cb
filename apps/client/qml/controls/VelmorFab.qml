import QtQuick
import QtQuick.Templates as T
import Velmor

// The floating action button: primary with on-primary content, circular, raised 2 (3 while
// pressed). With `text` it is the extended, pill-shaped form.
T.AbstractButton {
    id: control
    property string iconName: "add"
    property string tip: ""
    readonly property real elevation: down ? 3 : 2

    implicitHeight: 56
    implicitWidth: text.length > 0 ? Math.max(80, row.implicitWidth + 40) : 56
    focusPolicy: Qt.StrongFocus
    Accessible.name: text.length > 0 ? text : tip
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    font.family: VelmorType.body
    font.pixelSize: 14
    font.weight: 600

    background: Item {
        // The shadow: two soft layers below the button, deeper while pressed.
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: control.elevation
            anchors.bottomMargin: -control.elevation
            radius: height / 2
            color: VelmorTheme.alpha(VelmorTheme.shadow, 14)
        }
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: control.elevation / 2
            anchors.bottomMargin: -control.elevation / 2
            anchors.margins: -1
            radius: height / 2
            color: VelmorTheme.alpha(VelmorTheme.shadow, 10)
        }
        Rectangle {
            objectName: "fabBody"
            anchors.fill: parent
            radius: height / 2
            color: control.enabled ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.onSurface, 12)
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: VelmorTheme.onPrimary
                opacity: control.down ? 0.12 : control.hovered ? 0.08 : 0
            }
        }
        VelmorFocusRing { target: control; cornerRadius: control.height / 2 }
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            VelmorIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: control.iconName
                size: 24
                color: VelmorTheme.onPrimary
            }
            Text {
                visible: control.text.length > 0
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                textFormat: Text.PlainText
                font: control.font
                color: VelmorTheme.onPrimary
            }
        }
    }
    VelmorToolTip {
        visible: control.tip.length > 0 && control.hovered
        text: control.tip
    }
}
