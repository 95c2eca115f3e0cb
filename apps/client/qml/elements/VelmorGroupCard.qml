import QtQuick
import Velmor

// A card for a group of rows: corners 14, a 1-pixel outline at 45 %, 12 of horizontal margin.
Item {
    id: root
    default property alias content: inner.data
    implicitHeight: inner.childrenRect.height
    implicitWidth: 320

    Rectangle {
        id: card
        x: 12
        width: root.width - 24
        height: root.height
        radius: 14
        color: VelmorTheme.surfaceContainerHighest
        border.width: 1
        border.color: VelmorTheme.alpha(VelmorTheme.outline, 45)
        clip: true
        Item {
            id: inner
            anchors.fill: parent
        }
    }
}
