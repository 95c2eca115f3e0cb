import QtQuick
import Velmor

// Divider: an outline-variant line 0.5 thick in 1 of space. The line starts on the edge of its
// pixel, so on the pixel grid it lights exactly that one pixel row (or column) in its colour; a
// line 0.5 thick placed across a pixel edge lights the next one, or none.
Item {
    id: root
    property bool vertical: false
    readonly property real thickness: 0.5
    readonly property color color: VelmorTheme.outlineVariant
    readonly property alias line: line
    implicitWidth: vertical ? 1 : 100
    implicitHeight: vertical ? 100 : 1

    Rectangle {
        id: line
        objectName: "dividerLine"
        x: 0
        y: 0
        width: root.vertical ? root.thickness : root.width
        height: root.vertical ? root.height : root.thickness
        color: root.color
    }
}
