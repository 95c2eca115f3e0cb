import QtQuick
import QtQuick.Layouts

// A vertical scrolling page: 12 above, 32 below, one column at most 840 wide at the top centre.
Flickable {
    id: root
    property real maxWidth: 840
    default property alias content: column.data
    contentWidth: width
    contentHeight: column.implicitHeight + 12 + 32
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    ColumnLayout {
        id: column
        y: 12
        width: Math.min(root.width, root.maxWidth)
        x: (root.width - width) / 2
        spacing: 0
    }
}
