import QtQuick
import QtQuick.Templates as T
import Velmor

// Text button in the primary colour.
T.Button {
    id: control
    property color textColor: VelmorTheme.primary
    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    leftPadding: 12
    rightPadding: 12
    font.family: VelmorType.body
    font.pixelSize: 14
    font.weight: 600

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? control.textColor : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: height / 2
        color: control.down ? VelmorTheme.alpha(control.textColor, 12)
             : control.hovered ? VelmorTheme.alpha(control.textColor, 8) : "transparent"
        VelmorFocusRing { target: control; cornerRadius: control.height / 2 }
    }
}
