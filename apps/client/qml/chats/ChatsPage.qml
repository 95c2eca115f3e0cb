import QtQuick
import QtQuick.Controls as T
import Velmor

// The chat list at /chats: search, the pinned and other chats, and the new-conversation menu.
Rectangle {
    id: page
    objectName: "chatsPage"
    property string pageName: "ChatsPage"
    property var params: ({})
    readonly property alias pinSheet: pinSheet
    readonly property alias controller: chats
    color: VelmorTheme.surface

    ChatListController {
        id: chats
        objectName: "chatListController"
        currentPath: Shell.router.path
        onFailed: (sentence) => Shell.services.showMessage(sentence)
        // The starter exists once the controller has met its scope, which is after bindings
        // are first evaluated: a binding to it would keep the null it saw then.
        Component.onCompleted: starterLink.target = starter()
    }
    Connections {
        id: starterLink
        target: null
        ignoreUnknownSignals: true
        function onOpenConversation(path) { Shell.router.go(path) }
        function onFailed(sentence) { Shell.services.showMessage(sentence) }
    }
    Component.onDestruction: if (chats.starter()) chats.starter().leave()

    function openChat(conversationId) {
        Shell.services.selectionClick()
        Shell.router.go(chats.conversationPath(conversationId))
    }
    function openMenu() {
        Shell.services.selectionClick()
        newChatSheet.open()
    }

    VelmorTopBar {
        id: bar
        objectName: "chatsTopBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Chats"
        scrolledUnder: list.contentY > list.originY
    }
    VelmorSearchField {
        id: search
        objectName: "chatSearch"
        anchors.top: bar.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width - 32, 808)
        hint: "Search"
        onEdited: (text) => chats.query = text
        onCleared: chats.query = ""
    }

    Item {
        id: body
        anchors.top: search.bottom
        anchors.topMargin: 8
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        VelmorCircularProgress {
            objectName: "chatsLoading"
            anchors.centerIn: parent
            visible: chats.loading
        }
        VelmorEmptyState {
            objectName: "chatsFailed"
            anchors.centerIn: parent
            width: Math.min(parent.width, 424)
            visible: !chats.loading && chats.errorText.length > 0
            title: "Couldn’t load chats"
            message: chats.errorText
            icon: "error"
        }
        VelmorEmptyState {
            objectName: "chatsEmpty"
            anchors.centerIn: parent
            width: Math.min(parent.width, 424)
            visible: chats.noConversations
            title: "No chats yet"
            message: "Tap the pencil to message someone."
            icon: "inbox"
            action: Component {
                VelmorFilledButton {
                    objectName: "emptyNewChat"
                    text: "New chat"
                    onClicked: page.openMenu()
                }
            }
        }
        VelmorEmptyState {
            objectName: "chatsNoResults"
            anchors.centerIn: parent
            width: Math.min(parent.width, 424)
            visible: !chats.loading && !chats.noConversations && chats.errorText.length === 0 && list.count === 0
            title: chats.query.length > 0 ? "No results" : "No chats yet"
            message: chats.query.length > 0 ? "Try a different name." : "Tap the pencil to message someone."
            icon: chats.query.length > 0 ? "search_off" : "inbox"
        }

        VelmorContentWidth {
            anchors.fill: parent
            maxWidth: 840
            visible: list.count > 0
            VelmorNetworkBanner {
                id: banner
                width: parent.width
                shown: !chats.connected
            }
            ListView {
                id: list
                objectName: "chatList"
                y: banner.height
                width: parent.width
                height: parent.height - banner.height
                clip: true
                model: chats.model
                keyNavigationEnabled: true
                activeFocusOnTab: true
                footer: Item { width: 1; height: 88 }
                section.property: "section"
                // The list shows a section item it takes back from its cache by setting it
                // visible, which would undo a binding there: the label inside decides.
                section.delegate: Item {
                    id: sectionCell
                    required property string section
                    readonly property bool shown: section === "Pinned" || chats.pinnedCount > 0
                    width: ListView.view.width
                    height: shown ? sectionLabel.implicitHeight : 0
                    VelmorSectionLabel {
                        id: sectionLabel
                        visible: sectionCell.shown
                        width: parent.width
                        text: sectionCell.section
                        topInset: sectionCell.section === "Chats" && chats.pinnedCount > 0 ? 24 : 16
                    }
                }
                delegate: Column {
                    id: cell
                    required property int index
                    required property string conversationId
                    required property string title
                    required property string subtitle
                    required property string timeLabel
                    required property bool unread
                    required property bool pinned
                    required property bool nearby
                    required property bool isGroup
                    required property bool isChannel
                    required property bool selected
                    required property string avatarId
                    width: ListView.view.width
                    ChatRow {
                        width: parent.width
                        focus: cell.ListView.isCurrentItem
                        conversationId: cell.conversationId
                        title: cell.title
                        subtitle: cell.subtitle
                        timeLabel: cell.timeLabel
                        unread: cell.unread
                        pinned: cell.pinned
                        nearby: cell.nearby
                        isGroup: cell.isGroup
                        isChannel: cell.isChannel
                        selected: cell.selected
                        avatarId: cell.avatarId
                        onClicked: page.openChat(cell.conversationId)
                        onLongPressed: {
                            pinSheet.conversationId = cell.conversationId
                            pinSheet.pinned = cell.pinned
                            pinSheet.open()
                        }
                    }
                    VelmorDivider {
                        x: 80
                        width: parent.width - 80
                    }
                }
            }
        }
    }

    VelmorFab {
        objectName: "newChatButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        iconName: "edit"
        tip: "New chat"
        onClicked: page.openMenu()
    }

    VelmorBottomSheet {
        id: pinSheet
        objectName: "pinSheet"
        property string conversationId: ""
        property bool pinned: false
        Column {
            width: parent ? parent.width : 0
            VelmorListTile {
                objectName: "pinEntry"
                width: parent.width
                leadingIcon: "push_pin"
                title: pinSheet.pinned ? "Unpin" : "Pin"
                focus: true
                onClicked: {
                    const id = pinSheet.conversationId
                    pinSheet.close()
                    chats.togglePin(id)
                }
            }
        }
    }

    NewChatSheet {
        id: newChatSheet
        onChosen: (kind) => {
            if (kind === "message") newMessage.openFresh()
            else groupDialog.openFor(kind === "channel")
        }
    }
    NewMessageDialog {
        id: newMessage
        onAnswered: (text) => chats.starter().startMessage(text)
    }
    NewGroupDialog {
        id: groupDialog
        onAnswered: (draft, name) => chats.starter().startFromDraft(draft, name)
    }
}
