import QtQuick
import QtQuick.Templates as T
import Velmor

// Tonal button: secondary container with on-secondary-container content, a pill 40 high that
// hugs its label, with an optional icon (18) in front.
T.Button {
    id: control
    property string iconName: ""
    readonly property color fillColor: VelmorTheme.secondaryContainer
    readonly property color labelColor: enabled ? VelmorTheme.onSecondaryContainer : VelmorTheme.alpha(VelmorTheme.onSurface, 38)

    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    leftPadding: iconName.length > 0 ? 16 : 24
    rightPadding: 24
    font.family: VelmorType.body
    font.pixelSize: 14
    font.weight: 600

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    // The icon and label stay together in the middle when the button is given more width.
    contentItem: Item {
        implicitWidth: (icon.visible ? icon.width + content.spacing : 0) + label.implicitWidth
        implicitHeight: content.implicitHeight
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 8
            VelmorIcon {
                id: icon
                objectName: "buttonIcon"
                visible: control.iconName.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: control.iconName
                size: 18
                color: control.labelColor
            }
            Text {
                id: label
                objectName: "buttonLabel"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, control.availableWidth - (icon.visible ? icon.width + content.spacing : 0))
                text: control.text
                textFormat: Text.PlainText
                font: control.font
                color: control.labelColor
                elide: Text.ElideRight
            }
        }
    }
    background: Rectangle {
        objectName: "buttonFill"
        radius: height / 2
        color: control.enabled ? control.fillColor : VelmorTheme.alpha(VelmorTheme.onSurface, 12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.labelColor
            opacity: control.down ? 0.12 : control.hovered ? 0.08 : 0
        }
        VelmorFocusRing { target: control; cornerRadius: control.height / 2 }
    }
}
