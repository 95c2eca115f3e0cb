import QtQuick

// Its content at most `maxWidth` wide, at the top centre.
Item {
    id: root
    property real maxWidth: 840
    default property alias content: inner.data
    implicitHeight: inner.childrenRect.height

    Item {
        id: inner
        width: Math.min(root.width, root.maxWidth)
        height: root.height
        anchors.horizontalCenter: parent.horizontalCenter
    }
}
