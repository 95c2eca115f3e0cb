import QtQuick
import Velmor

// Text in one role of the type scale. Always plain text: what it shows may come from outside.
// Qt puts the extra space of a proportional line height below each line; the padding moves half
// of it above, so a line sits in the middle of its line box (and a one-line label in the middle
// of its box), with the box as tall as before.
Text {
    id: root
    property string role: "bodyMedium"
    readonly property var roleStyle: VelmorType.style(role)
    property bool secondary: roleStyle.secondary
    readonly property real lineExtra: lineHeightMode === Text.ProportionalHeight && lineHeight > 1
        ? (lineHeight - 1) * metrics.height : 0

    textFormat: Text.PlainText
    font.family: roleStyle.family
    font.pixelSize: roleStyle.size
    font.weight: roleStyle.weight
    font.letterSpacing: roleStyle.spacing
    lineHeightMode: Text.ProportionalHeight
    lineHeight: roleStyle.line
    topPadding: lineExtra / 2
    bottomPadding: -lineExtra / 2
    color: secondary ? VelmorTheme.textSecondary : VelmorTheme.textMain
    elide: Text.ElideRight

    FontMetrics {
        id: metrics
        font: root.font
    }
}
