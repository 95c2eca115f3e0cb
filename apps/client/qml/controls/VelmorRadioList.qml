import QtQuick
import QtQuick.Templates as T
import Velmor

// A list of choices of which one is chosen. `options` holds labels or { label, subtitle } objects.
// Each row takes Tab focus; Up and Down move between rows, Space or Enter chooses.
Column {
    id: root
    property var options: []
    property int currentIndex: -1
    signal activated(int index)

    function labelOf(o) { return typeof o === "string" ? o : (o.label !== undefined ? o.label : "") }
    function subtitleOf(o) { return typeof o === "string" ? "" : (o.subtitle !== undefined ? o.subtitle : "") }
    function choose(index) {
        if (index < 0 || index >= options.length) return
        currentIndex = index
        activated(index)
    }

    Repeater {
        id: repeater
        model: root.options
        T.AbstractButton {
            id: row
            required property int index
            required property var modelData
            readonly property bool chosen: index === root.currentIndex
            objectName: "option" + index
            width: root.width
            implicitWidth: 280
            implicitHeight: Math.max(48, texts.implicitHeight + 20)
            leftPadding: 16
            rightPadding: 16
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.RadioButton
            Accessible.checked: chosen
            onClicked: root.choose(index)
            Keys.onReturnPressed: root.choose(index)
            Keys.onEnterPressed: root.choose(index)
            Keys.onUpPressed: { const p = repeater.itemAt(index - 1); if (p) p.forceActiveFocus(Qt.TabFocusReason) }
            Keys.onDownPressed: { const n = repeater.itemAt(index + 1); if (n) n.forceActiveFocus(Qt.TabFocusReason) }

            background: Rectangle {
                radius: 10
                color: VelmorTheme.alpha(VelmorTheme.onSurface, row.down ? 12 : row.hovered ? 6 : 0)
                VelmorFocusRing { target: row; cornerRadius: 10; anchors.margins: 0 }
            }
            contentItem: Item {
                Rectangle {
                    id: indicator
                    objectName: "indicator"
                    width: 20
                    height: 20
                    radius: 10
                    anchors.verticalCenter: parent.verticalCenter
                    color: "transparent"
                    border.width: 2
                    border.color: !row.enabled ? VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                                : row.chosen ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
                    Rectangle {
                        objectName: "dot"
                        visible: row.chosen
                        anchors.centerIn: parent
                        width: 10
                        height: 10
                        radius: 5
                        color: row.enabled ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                    }
                }
                Column {
                    id: texts
                    anchors.left: indicator.right
                    anchors.leftMargin: 16
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        width: parent.width
                        text: root.labelOf(row.modelData)
                        textFormat: Text.PlainText
                        font.family: VelmorType.body
                        font.pixelSize: 16
                        color: row.enabled ? VelmorTheme.onSurface : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                        elide: Text.ElideRight
                    }
                    Text {
                        visible: text.length > 0
                        width: parent.width
                        text: root.subtitleOf(row.modelData)
                        textFormat: Text.PlainText
                        font.family: VelmorType.body
                        font.pixelSize: 14
                        color: VelmorTheme.onSurfaceVariant
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
