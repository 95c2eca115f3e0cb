import QtQuick
import Velmor

// Divider: an outline-variant line 0.5 thick in 1 of space. The line takes the far half of its
// pixel, so on the pixel grid it always lights that one pixel row (or column) the same way; a
// line 0.5 thick that straddled a pixel edge would come and go with its place.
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
        x: root.vertical ? 0.5 : 0
        y: root.vertical ? 0 : 0.5
        width: root.vertical ? root.thickness : root.width
        height: root.vertical ? root.height : root.thickness
        color: root.color
    }
}
