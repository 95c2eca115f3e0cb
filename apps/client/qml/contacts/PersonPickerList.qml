import QtQuick
import QtQuick.Layouts
import Velmor

// The people list of every picker over a PersonPickerController: progress while searching, the
// failure's sentence, one hint line when the list is empty, the rows otherwise.
ColumnLayout {
    id: root
    required property PersonPickerController controller
    property real maxListHeight: 220
    property bool fill: false
    signal picked(var person)

    spacing: 0

    Connections {
        target: root.controller
        function onPicked(person) { root.picked(person) }
    }

    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 2
        VelmorLinearProgress {
            objectName: "searchProgress"
            anchors.fill: parent
            indeterminate: true
            visible: root.controller.loading
        }
    }
    VelmorText {
        objectName: "searchError"
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        visible: text.length > 0
        role: "bodyMedium"
        color: VelmorTheme.error
        wrapMode: Text.Wrap
        text: root.controller.errorText
    }
    VelmorText {
        objectName: "searchHint"
        Layout.fillWidth: true
        Layout.topMargin: 12
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        visible: text.length > 0
        role: "bodyMedium"
        color: VelmorTheme.onSurfaceVariant
        wrapMode: Text.Wrap
        text: root.controller.hintText
    }
    ListView {
        id: list
        objectName: "peopleList"
        Layout.fillWidth: true
        Layout.fillHeight: root.fill
        Layout.preferredHeight: root.fill ? -1 : Math.min(contentHeight, root.maxListHeight)
        visible: count > 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: root.controller.model
        keyNavigationEnabled: true
        activeFocusOnTab: true
        // Rows come and go one at a time: keep a current row whenever there is one.
        onCountChanged: if (currentIndex < 0 && count > 0) currentIndex = 0
        Keys.onReturnPressed: root.controller.pick(currentIndex)
        Keys.onEnterPressed: root.controller.pick(currentIndex)
        Keys.onSpacePressed: root.controller.pick(currentIndex)
        Keys.onRightPressed: if (currentItem) currentItem.tile.focusSaveButton()
        // A row after the first begins with one pixel of space holding its thin divider, so every
        // row and every divider sits on the same pixel grid and all dividers draw alike.
        delegate: Item {
            id: row
            required property int index
            required property string userId
            required property string label
            required property string listSubtitle
            required property bool saved
            property alias tile: tile
            readonly property bool divided: index > 0
            width: list.width
            height: tile.height + (divided ? 1 : 0)
            PersonHitTile {
                id: tile
                y: row.divided ? 1 : 0
                current: list.activeFocus && row.ListView.isCurrentItem
                objectName: "personTile_" + row.userId
                width: parent.width
                userId: row.userId
                label: row.label
                listSubtitle: row.listSubtitle
                saved: row.saved
                showSaveAction: root.controller.showSaveAction
                onClicked: root.controller.pick(row.index)
                onToggleSave: root.controller.toggleSave(row.index)
                onBackToList: list.forceActiveFocus(Qt.TabFocusReason)
            }
            VelmorDivider { width: parent.width; visible: row.divided }
        }
    }
}
