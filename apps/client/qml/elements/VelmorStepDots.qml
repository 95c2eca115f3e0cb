import QtQuick
import Velmor

// Three step dots; the current one is wide, the ones up to it are primary.
Row {
    id: root
    property int current: 0
    spacing: 6
    Repeater {
        model: 3
        Rectangle {
            required property int index
            height: 7
            radius: 4
            width: index === root.current ? 18 : 7
            color: index <= root.current ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.outline, 45)
            Behavior on width { NumberAnimation { duration: 200 } }
            Behavior on color { ColorAnimation { duration: 200 } }
        }
    }
}
