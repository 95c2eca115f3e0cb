import QtQuick
import QtQuick.Templates as T
import Velmor

// The narrow layout's bottom bar: 64 high on the surface, a hairline on top.
Rectangle {
    id: bar
    property var destinations: []
    property int current: 0
    signal tapped(int index)
    implicitHeight: 64
    color: VelmorTheme.surface

    Rectangle {
        width: parent.width
        height: 0.5
        color: VelmorTheme.alpha(VelmorTheme.outline, 28)
    }
    Row {
        anchors.fill: parent
        Repeater {
            model: bar.destinations
            T.AbstractButton {
                id: dest
                focusPolicy: Qt.StrongFocus
                Accessible.name: dest.modelData.label
                onClicked: bar.tapped(dest.index)
                Keys.onReturnPressed: bar.tapped(dest.index)
                Keys.onEnterPressed: bar.tapped(dest.index)
                required property int index
                required property var modelData
                readonly property bool selected: index === bar.current
                objectName: "barDest" + index
                width: bar.width / Math.max(1, bar.destinations.length)
                height: bar.height
                Rectangle {
                    id: indicator
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 8
                    width: 64
                    height: 32
                    radius: 16
                    color: dest.selected ? VelmorTheme.primaryContainer
                         : hover.hovered ? VelmorTheme.alpha(VelmorTheme.primary, 8) : "transparent"
                    VelmorIcon {
                        anchors.centerIn: parent
                        name: dest.modelData.icon
                        filled: dest.selected
                        size: 24
                        color: dest.selected ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
                    }
                    VelmorFocusRing { target: dest; cornerRadius: 16 }
                }
                VelmorText {
                    textFormat: Text.PlainText
                    anchors.top: indicator.bottom
                    anchors.topMargin: 2
                    anchors.horizontalCenter: parent.horizontalCenter
                    role: "labelMedium"
                    text: dest.modelData.label
                    font.pixelSize: 12
                    font.weight: dest.selected ? 600 : 500
                    color: dest.selected ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
                }
                HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                readonly property alias tip: tip
                VelmorToolTip {
                    id: tip
                    visible: hover.hovered
                    text: dest.modelData.tooltip
                }
            }
        }
    }
}
