import QtQuick
import QtQuick.Templates as T
import QtQuick.Layouts
import Velmor

// The wide layout's rail: every destination with its label, the current one selected.
Rectangle {
    id: rail
    property var destinations: []
    property int current: 0
    signal tapped(int index)
    implicitWidth: 88
    color: VelmorTheme.surface

    Column {
        y: 12
        width: parent.width
        spacing: 12
        Repeater {
            model: rail.destinations
            T.AbstractButton {
                id: dest
                focusPolicy: Qt.StrongFocus
                Accessible.name: dest.modelData.label
                onClicked: rail.tapped(dest.index)
                Keys.onReturnPressed: rail.tapped(dest.index)
                Keys.onEnterPressed: rail.tapped(dest.index)
                required property int index
                required property var modelData
                readonly property bool selected: index === rail.current
                objectName: "railDest" + index
                width: rail.width
                height: 56
                Rectangle {
                    id: indicator
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 0
                    width: 56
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
                    anchors.topMargin: 4
                    anchors.horizontalCenter: parent.horizontalCenter
                    role: "labelMedium"
                    text: dest.modelData.label
                    font.weight: dest.selected ? 600 : 500
                    color: dest.selected ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
                }
                HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
            }
        }
    }
}
