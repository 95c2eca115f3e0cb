import QtQuick
import QtQuick.Controls as T
import Velmor

// One conversation at /chats/<id>: the message list, newest at the bottom, and the composer.
Rectangle {
    id: page
    objectName: "conversationPage"
    property string pageName: "ConversationPage"
    property var params: ({})
    readonly property alias controller: conversation
    readonly property alias headerController: headerController
    readonly property alias disappearSheet: disappearSheet
    readonly property alias safetySheet: safetySheet
    readonly property alias profileSheet: profileSheet
    readonly property alias attachments: attachmentController
    readonly property bool compact: VelmorUi.isCompact(width, height)
    color: VelmorTheme.surface

    ConversationController {
        id: conversation
        conversationId: page.params && page.params.id !== undefined ? page.params.id : ""
        onFirstScrollReady: page.firstScroll()
        onFailed: (sentence) => Shell.services.showMessage(sentence)
        onMoved: (to) => Shell.router.go("/chats/" + to)
    }
    AttachmentController {
        id: attachmentController
        objectName: "attachments"
        conversationId: conversation.conversationId
        composer: conversation.sendBlocked ? null : conversation.composer
        messages: conversation.messages
        services: Shell.services
        selecting: conversation.actions !== null && conversation.actions.selecting
    }
    // The attach menu's "Photo or file" and "GIF".
    function attach(gifsOnly) { attachmentController.attach(gifsOnly === true) }
    Connections {
        target: composer
        function onFileRequested() { page.attach(false) }
        function onGifRequested() { page.attach(true) }
    }
    AttachmentComposeDialog { controller: attachmentController }
    AttachmentViewer { controller: attachmentController }
    Connections {
        target: conversation.composer
        ignoreUnknownSignals: true
        function onSent() { list.positionViewAtBeginning() }
        function onFailed(sentence) { Shell.services.showMessage(sentence) }
    }
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) conversation.markIfViewing() }
    }
    Component.onDestruction: {
        conversation.leave()
        attachmentController.leave()
    }

    function firstScroll() {
        if (conversation.firstScrollRow > 0) {
            list.positionViewAtIndex(conversation.firstScrollRow, ListView.Center)
            page.reveal(conversation.firstScrollRow, 0.12, false)
        } else {
            list.positionViewAtBeginning()
        }
        list.opacity = 1
        conversation.markIfViewing()
    }

    // The safety-number line names the peer as the header does.
    Binding {
        target: conversation.messages
        when: conversation.messages !== null
        property: "peerName"
        value: headerController.title
    }

    ConversationHeaderController {
        id: headerController
        conversationId: conversation.conversationId
        onTransientMessage: (text) => Shell.services.showMessage(text)
        Component.onDestruction: leave()
    }

    function openProfile() {
        const a = headerController.profileArguments()
        profileSheet.open(a.conversationId, a.title, a.isGroup, a.isChannel, a.peerUserId, a.peerUsername)
    }
    PeerProfileSheet {
        id: profileSheet
        onSafetyNumberRequested: headerController.showSafetyNumberFromProfile()
    }

    // Brings a built bubble into view with `alignment` of the free space below it (0: at the
    // bottom edge, where the newest message sits). A bubble the list has not built stays put.
    function reveal(row, alignment, animated) {
        const item = list.itemAtIndex(row)
        if (!item) return false
        const top = item.y - (1 - alignment) * Math.max(0, list.height - item.height)
        // Bottom to top, a list shorter than the view rests with its newest message at the bottom
        // edge, where contentY lies below originY.
        const bottom = list.originY + list.contentHeight - list.height
        const to = Math.max(Math.min(list.originY, bottom), Math.min(top, bottom))
        if (animated) {
            jump.from = list.contentY
            jump.to = to
            jump.restart()
        } else {
            list.contentY = to
        }
        return true
    }

    function jumpToQuoted(id) {
        if (actions && actions.selecting) return
        const row = conversation.quotedRow(id)
        if (row >= 0) page.reveal(row, 0.35, true)
    }

    readonly property MessageActionsController actions: conversation.actions
    readonly property alias messageMenu: messageMenu
    // A back action in select mode leaves select mode and keeps the screen.
    Keys.onEscapePressed: (event) => { event.accepted = page.leaveSelect() }
    Keys.onBackPressed: (event) => { event.accepted = page.leaveSelect() }
    function keyMenu() {
        const item = list.currentItem
        if (item && item.noticeShown) {
            if (!actions || !actions.selecting) headerController.showSafetyNumber()
            return
        }
        if (!item || !actions) return
        if (actions.selecting) actions.toggleSelected(item.messageId)
        else messageMenu.openFor(item.messageId, null, 0, 0)
    }
    function leaveSelect() {
        if (!actions || !actions.selecting) return false
        actions.exitSelect()
        return true
    }

    Item {
        id: bar
        objectName: "conversationTop"
        anchors.left: parent.left
        anchors.right: parent.right
        height: header.visible ? header.implicitHeight + strip.implicitHeight : strip.implicitHeight
        ConversationHeader {
            id: header
            objectName: "conversationTopBar"
            anchors.left: parent.left
            anchors.right: parent.right
            controller: headerController
            // The selection bar covers it in select mode; nothing beneath takes input meanwhile.
            enabled: !(page.actions && page.actions.selecting)
            showBack: !VelmorUi.isWide(Window.window ? Window.window.width : page.width)
            onBack: Shell.router.go("/chats")
            onProfileRequested: page.openProfile()
            onDisappearRequested: disappearSheet.open()
        }
        DisappearingStrip {
            id: strip
            anchors.top: header.visible ? header.bottom : parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            controller: headerController
        }
    }
    DisappearSheet {
        id: disappearSheet
        controller: headerController
    }
    SafetyNumberSheet {
        id: safetySheet
        controller: headerController
    }
    // A nearby peer whose number was not compared in person: the first-meeting sheet, before
    // anything is sent.
    readonly property alias firstMeetingSheet: firstMeetingSheet
    NearbyFirstMeetingSheet {
        id: firstMeetingSheet
        controller: conversation.firstMeeting
    }
    Connections {
        target: conversation.firstMeeting
        function onSheetChanged() {
            const state = conversation.firstMeeting.sheet
            if (state === FirstMeetingSheet.Number || state === FirstMeetingSheet.NoNumber) Qt.callLater(firstMeetingSheet.open)
            else if (state === FirstMeetingSheet.Closed) firstMeetingSheet.close()
        }
    }

    Item {
        id: area
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: composerArea.top

        VelmorCircularProgress {
            anchors.centerIn: parent
            visible: conversation.loading
        }
        VelmorEmptyState {
            objectName: "messagesFailed"
            anchors.centerIn: parent
            width: Math.min(parent.width, 424)
            visible: !conversation.loading && conversation.errorText.length > 0
            title: "Couldn’t load messages"
            message: conversation.errorText
            icon: "error"
        }
        VelmorEmptyState {
            objectName: "messagesEmpty"
            anchors.centerIn: parent
            width: Math.min(parent.width, 424)
            visible: !conversation.loading && conversation.errorText.length === 0 && conversation.messages
                     && conversation.messages.count === 0
            title: conversation.emptyTitle
            message: conversation.emptyMessage
            icon: conversation.isChannel ? "campaign" : "inbox"
            brandMark: !conversation.isChannel
        }
        ListView {
            id: list
            objectName: "messageList"
            anchors.fill: parent
            clip: true
            opacity: 0
            verticalLayoutDirection: ListView.BottomToTop
            model: conversation.messages
            activeFocusOnTab: true
            onContentYChanged: conversation.markIfViewing()
            // Up and Down walk the messages; Enter or the menu key opens the current one's menu,
            // and in select mode Space or Enter toggles it.
            keyNavigationEnabled: true
            Keys.onMenuPressed: page.keyMenu()
            Keys.onReturnPressed: page.keyMenu()
            Keys.onEnterPressed: page.keyMenu()
            Keys.onSpacePressed: page.keyMenu()
            delegate: MessageBubble {
                width: ListView.view.width
                channel: conversation.isChannel
                compact: page.compact
                peerUserId: conversation.peerUserId
                peerName: conversation.peerName
                keyboardCurrent: ListView.isCurrentItem && ListView.view.activeFocus
                selecting: page.actions !== null && page.actions.selecting
                selected: selecting && page.actions.selectedIds.indexOf(messageId) >= 0
                attachments: attachmentController
                onQuoteTapped: (id) => page.jumpToQuoted(id)
                onSafetyNumberRequested: headerController.showSafetyNumber()
                onMenuRequested: (item, x, y) => messageMenu.openFor(messageId, item, x, y)
                onToggleRequested: page.actions.toggleSelected(messageId)
            }
            NumberAnimation { id: jump; target: list; property: "contentY"; duration: 280; easing.type: Easing.OutCubic }
        }
    }

    MessageMenu {
        id: messageMenu
        anchors.fill: parent  // its dialogs size themselves by it
        actions: page.actions
    }
    SelectionBar {
        objectName: "selectionBar"
        visible: page.actions !== null && page.actions.selecting
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 64
        actions: page.actions
        menus: messageMenu
    }

    Item {
        id: composerArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: conversation.notVerified && conversation.exists ? notCompared.implicitHeight
              : conversation.composer && conversation.canPost ? composer.implicitHeight
              : (conversation.isChannel && conversation.exists ? notice.implicitHeight : 0)

        Composer {
            id: composer
            anchors.fill: parent
            visible: conversation.composer !== null && conversation.canPost && !conversation.notVerified
            controller: conversation.composer
            channel: conversation.isChannel
            compact: page.compact
        }
        Row {
            id: notCompared
            objectName: "notComparedNotice"
            visible: conversation.notVerified && conversation.exists
            anchors.centerIn: parent
            spacing: 8
            topPadding: 8
            bottomPadding: 8
            VelmorIcon { anchors.verticalCenter: parent.verticalCenter; name: "lock"; size: 18; color: VelmorTheme.onSurfaceVariant }
            VelmorText {
                anchors.verticalCenter: parent.verticalCenter
                role: "bodyMedium"
                text: "The numbers aren’t compared yet."
                textFormat: Text.PlainText
                color: VelmorTheme.onSurfaceVariant
            }
            VelmorTextButton {
                objectName: "compareNumbers"
                anchors.verticalCenter: parent.verticalCenter
                text: "Compare numbers"
                onClicked: conversation.compareNumbers()
            }
        }
        Row {
            id: notice
            objectName: "onlyAdminsNotice"
            visible: conversation.isChannel && conversation.exists && !conversation.canPost
            anchors.centerIn: parent
            spacing: 8
            topPadding: 14
            bottomPadding: 14
            VelmorIcon { name: "campaign"; size: 18; color: VelmorTheme.onSurfaceVariant }
            VelmorText {
                role: "bodyMedium"
                text: "Only admins can post in this channel."
                textFormat: Text.PlainText
                color: VelmorTheme.onSurfaceVariant
            }
        }
    }
}
