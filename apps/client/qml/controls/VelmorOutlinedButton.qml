import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmor

// Outlined button: primary text, full available width, at least 48 high, outline border.
T.Button {
    id: control
    implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    Layout.fillWidth: true
    leftPadding: 24
    rightPadding: 24
    font.family: VelmorType.body
    font.pixelSize: 14
    font.weight: 600

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 12
        color: control.down ? VelmorTheme.alpha(VelmorTheme.primary, 12)
             : control.hovered ? VelmorTheme.alpha(VelmorTheme.primary, 8) : "transparent"
        border.width: 1
        border.color: VelmorTheme.outline
        VelmorFocusRing { target: control; cornerRadius: 12 }
    }
}
