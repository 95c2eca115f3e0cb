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
    readonly property alias attachments: attachmentController
    readonly property bool compact: VelmorUi.isCompact(width, height)
    color: VelmorTheme.surface

    ConversationController {
        id: conversation
        conversationId: page.params && page.params.id !== undefined ? page.params.id : ""
        onFirstScrollReady: page.firstScroll()
    }
    AttachmentController {
        id: attachmentController
        objectName: "attachments"
        conversationId: conversation.conversationId
        composer: conversation.composer
        messages: conversation.messages
        services: Shell.services
        selecting: conversation.actions !== null && conversation.actions.selecting
    }
    // The attach menu's "Photo or file" and "GIF".
    function attach(gifsOnly) { attachmentController.attach(gifsOnly === true) }
    Connections {
        target: composer
        ignoreUnknownSignals: true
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
        if (conversation.firstScrollRow > 0) list.positionViewAtIndex(conversation.firstScrollRow, ListView.Center)
        else list.positionViewAtBeginning()
        list.opacity = 1
        conversation.markIfViewing()
    }

    VelmorTopBar {
        id: bar
        objectName: "conversationTopBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: conversation.exists && conversation.peerName.length > 0 ? conversation.peerName : "Chat"
        showBack: !VelmorUi.isWide(Window.window ? Window.window.width : page.width)
        onBack: Shell.router.go("/chats")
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
            delegate: MessageBubble {
                width: ListView.view.width
                channel: conversation.isChannel
                compact: page.compact
                peerUserId: conversation.peerUserId
                peerName: conversation.peerName
                attachments: attachmentController
                onQuoteTapped: (id) => {
                    const row = conversation.quotedRow(id)
                    if (row >= 0) list.positionViewAtIndex(row, ListView.Contain)
                }
            }
        }
    }

    Item {
        id: composerArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: conversation.composer && conversation.canPost ? composer.implicitHeight
              : (conversation.isChannel && conversation.exists ? notice.implicitHeight : 0)

        Composer {
            id: composer
            anchors.fill: parent
            visible: conversation.composer !== null && conversation.canPost
            controller: conversation.composer
            channel: conversation.isChannel
            compact: page.compact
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
