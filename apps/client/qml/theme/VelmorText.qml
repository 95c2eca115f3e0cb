import QtQuick
import Velmor

// Text in one role of the type scale. Always plain text: what it shows may come from outside.
// Lines are laid out at the role's multiple of the pixel size (not of the face's own line
// spacing, which is about 1.26 em for the body face), rounded to whole pixels so every line
// has the same pitch. A line box taller or shorter than the face's line puts the difference
// below the line; the padding moves half of it above, so a line sits in the middle of its box.
Text {
    id: root
    property string role: "bodyMedium"
    readonly property var roleStyle: VelmorType.style(role)
    property bool secondary: roleStyle.secondary
    // The line pitch as a multiple of the pixel size; the role's unless a screen asks for another.
    property real lineMultiple: roleStyle.line
    readonly property real linePitch: VelmorType.pitch(font.pixelSize, lineMultiple)
    readonly property real lineExtra: lineHeightMode === Text.FixedHeight ? lineHeight - metrics.height : 0

    textFormat: Text.PlainText
    font.family: roleStyle.family
    font.pixelSize: roleStyle.size
    font.weight: roleStyle.weight
    font.letterSpacing: roleStyle.spacing
    lineHeightMode: Text.FixedHeight
    lineHeight: linePitch
    topPadding: lineExtra / 2
    bottomPadding: -lineExtra / 2
    color: secondary ? VelmorTheme.textSecondary : VelmorTheme.textMain
    elide: Text.ElideRight

    FontMetrics {
        id: metrics
        font: root.font
    }
}
