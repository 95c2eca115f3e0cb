import QtQuick
import Velmor

// Text in one role of the type scale. Always plain text: what it shows may come from outside.
// Lines follow each other at the role's multiple of the pixel size, rounded to whole pixels (not at
// a multiple of the face's own line, which is about 1.4 em for the body face): the proportional
// line height is that pitch over the face's line as the layout counts it. Qt puts
// the extra space of a line below it; the padding moves half of it above, so a line sits in the
// middle of its line box (and a one-line label in the middle of its box).
Text {
    id: root
    property string role: "bodyMedium"
    readonly property var roleStyle: VelmorType.style(role)
    property bool secondary: roleStyle.secondary
    // The line pitch as a multiple of the pixel size; the role's unless a screen asks for another.
    property real lineMultiple: roleStyle.line
    readonly property real linePitch: VelmorType.pitch(font.pixelSize, lineMultiple)
    readonly property real faceLine: VelmorType.faceLine(font.family, font.pixelSize)
    readonly property real lineExtra: lineHeightMode === Text.ProportionalHeight ? (lineHeight - 1) * faceLine : 0

    textFormat: Text.PlainText
    font.family: roleStyle.family
    font.pixelSize: roleStyle.size
    font.weight: roleStyle.weight
    font.letterSpacing: roleStyle.spacing
    lineHeightMode: Text.ProportionalHeight
    lineHeight: linePitch / faceLine
    topPadding: lineExtra / 2
    // A pitch shorter than the face's line still leaves the last line whole: the box then ends
    // half the difference early, so it stays one pitch a line.
    bottomPadding: lineExtra < 0 ? lineExtra / 2 : -lineExtra / 2
    color: secondary ? VelmorTheme.textSecondary : VelmorTheme.textMain
    elide: Text.ElideRight
}
