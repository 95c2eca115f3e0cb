import QtQuick
import Velmor

// Text in one role of the type scale. Always plain text: what it shows may come from outside.
Text {
    id: root
    property string role: "bodyMedium"
    readonly property var roleStyle: VelmorType.style(role)
    property bool secondary: roleStyle.secondary

    textFormat: Text.PlainText
    font.family: roleStyle.family
    font.pixelSize: roleStyle.size
    font.weight: roleStyle.weight
    font.letterSpacing: roleStyle.spacing
    lineHeightMode: Text.ProportionalHeight
    lineHeight: roleStyle.line
    color: secondary ? VelmorTheme.textSecondary : VelmorTheme.textMain
    elide: Text.ElideRight
}
