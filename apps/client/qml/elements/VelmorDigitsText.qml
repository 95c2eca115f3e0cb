import QtQuick
import Velmor

// A safety number's digits: selectable, centred, monospace, its lines at `lineMultiple` of the
// pixel size. A TextEdit has no line height of its own, so each line is a paragraph of a fixed
// pixel height; only digits and spaces reach the markup.
TextEdit {
    id: root
    property string digits: ""
    property real lineMultiple: 1.5
    readonly property real linePitch: VelmorType.pitch(font.pixelSize, lineMultiple)

    readOnly: true
    selectByMouse: true
    activeFocusOnPress: false
    textFormat: TextEdit.RichText
    horizontalAlignment: TextEdit.AlignHCenter
    font.family: "monospace"
    font.pixelSize: 16
    color: VelmorTheme.textMain
    selectionColor: VelmorTheme.primaryContainer
    selectedTextColor: VelmorTheme.onPrimaryContainer
    text: digits.length === 0 ? "" : digits.split("\n").map(line => "<p style=\"margin:0; line-height:" + linePitch + "px\">"
          + line.replace(/[^0-9 ]/g, "") + "</p>").join("")
    Component.onCompleted: cursorVisible = false
}
