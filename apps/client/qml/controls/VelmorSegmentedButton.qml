import QtQuick
import QtQuick.Templates as T
import Velmor

// A row of segments of which one is selected: the selected segment on primary container with
// on-primary-container content and a check, the others on surface-container-highest with
// on-surface-variant content. `segments` is a list of labels or of { label, icon } objects.
// Each segment takes Tab focus and is chosen with Space or Enter; Left and Right move the focus.
Item {
    id: root
    property var segments: []
    property int currentIndex: 0
    signal activated(int index)

    implicitWidth: row.implicitWidth
    implicitHeight: 40

    function labelOf(s) { return typeof s === "string" ? s : (s.label !== undefined ? s.label : "") }
    function iconOf(s) { return typeof s === "string" ? "" : (s.icon !== undefined ? s.icon : "") }
    function choose(index) {
        if (index < 0 || index >= segments.length) return
        if (index !== currentIndex) currentIndex = index
        activated(index)
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: VelmorTheme.outline
        z: 2
    }

    Row {
        id: row
        anchors.fill: parent
        Repeater {
            id: repeater
            model: root.segments
            T.AbstractButton {
                id: segment
                required property int index
                required property var modelData
                readonly property bool selected: index === root.currentIndex
                readonly property bool first: index === 0
                readonly property bool last: index === repeater.count - 1
                objectName: "segment" + index
                width: root.width > 0 ? root.width / Math.max(1, repeater.count) : implicitWidth
                height: root.height
                implicitWidth: Math.max(64, content.implicitWidth + 32)
                focusPolicy: Qt.StrongFocus
                checkable: false
                onClicked: root.choose(index)
                Keys.onReturnPressed: root.choose(index)
                Keys.onEnterPressed: root.choose(index)
                Keys.onLeftPressed: { const p = repeater.itemAt(index - 1); if (p) p.forceActiveFocus(Qt.TabFocusReason) }
                Keys.onRightPressed: { const n = repeater.itemAt(index + 1); if (n) n.forceActiveFocus(Qt.TabFocusReason) }

                background: Item {
                    clip: true
                    // Only the outer ends are round: a wider rounded box cut by this one.
                    Rectangle {
                        x: segment.first ? 0 : -radius
                        width: parent.width + (segment.first ? 0 : radius) + (segment.last ? 0 : radius)
                        height: parent.height
                        radius: height / 2
                        color: segment.selected ? VelmorTheme.primaryContainer : VelmorTheme.surfaceContainerHighest
                        Rectangle {
                            anchors.fill: parent
                            radius: parent.radius
                            color: segment.selected ? VelmorTheme.onPrimaryContainer : VelmorTheme.onSurface
                            opacity: segment.down ? 0.12 : segment.hovered ? 0.08 : 0
                        }
                    }
                    Rectangle {
                        visible: !segment.first
                        width: 1
                        height: parent.height
                        color: VelmorTheme.outline
                    }
                }
                contentItem: Item {
                    implicitWidth: content.implicitWidth
                    implicitHeight: content.implicitHeight
                    Row {
                        id: content
                        anchors.centerIn: parent
                        spacing: 8
                        VelmorIcon {
                            visible: segment.selected || root.iconOf(segment.modelData).length > 0
                            name: segment.selected ? "check" : root.iconOf(segment.modelData)
                            size: 18
                            anchors.verticalCenter: parent.verticalCenter
                            color: label.color
                        }
                        Text {
                            id: label
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.labelOf(segment.modelData)
                            textFormat: Text.PlainText
                            font.family: VelmorType.body
                            font.pixelSize: 14
                            font.weight: 600
                            color: !segment.enabled ? VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                                 : segment.selected ? VelmorTheme.onPrimaryContainer : VelmorTheme.onSurfaceVariant
                        }
                    }
                }
                VelmorFocusRing {
                    target: segment
                    anchors.margins: 2
                    cornerRadius: segment.first || segment.last ? segment.height / 2 - 4 : 4
                    radius: cornerRadius
                }
            }
        }
    }
}
