import QtQuick
import Velmor

// The keyboard focus ring: drawn around `target` while it has focus from the keyboard.
Rectangle {
    id: ring
    property Item target: parent  // whose focus it shows; it covers its own parent
    property real cornerRadius: 12
    property bool shown: target !== null && target.enabled
        && (target.visualFocus !== undefined ? target.visualFocus : target.activeFocus)

    objectName: "focusRing"
    visible: shown
    anchors.fill: parent
    anchors.margins: -(VelmorTheme.focusRingGap + VelmorTheme.focusRingWidth)
    radius: cornerRadius + VelmorTheme.focusRingGap + VelmorTheme.focusRingWidth
    color: "transparent"
    border.width: VelmorTheme.focusRingWidth
    border.color: VelmorTheme.focusRing
    z: 100
}
