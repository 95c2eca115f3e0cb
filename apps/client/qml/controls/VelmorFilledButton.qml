import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmor

// Primary filled button: full available width, at least 50 high, corners 12.
T.Button {
    id: control
    // The error colours for a destructive action.
    property color fillColor: VelmorTheme.primary
    property color labelColor: VelmorTheme.onPrimary
    implicitHeight: Math.max(50, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    Layout.fillWidth: true
    leftPadding: 24
    rightPadding: 24
    font.family: VelmorType.heading
    font.pixelSize: 16
    font.weight: 600

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? control.labelColor : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 12
        color: control.enabled ? control.fillColor : VelmorTheme.alpha(VelmorTheme.onSurface, 12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.labelColor
            opacity: control.down ? 0.12 : control.hovered ? 0.08 : 0
        }
        VelmorFocusRing { target: control; cornerRadius: 12 }
    }
}
