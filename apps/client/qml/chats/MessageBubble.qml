import QtQuick
import Velmor

// One message of the conversation: the day chip and the new-messages divider above it, then the
// bubble on its side with the quote chip, the body and, at the end of a run, the time line.
Column {
    id: cell
    required property int index
    required property string messageId
    required property string kind
    required property string text
    required property bool outgoing
    required property bool failed
    required property bool pending
    required property bool edited
    required property bool disappearing
    required property string timeLabel
    required property string quoteId
    required property string quoteText
    required property string quoteLabel
    required property bool joinsPrevious
    required property bool joinsNext
    required property string dayChip
    required property string dividerLabel
    property bool channel: false
    property bool compact: false
    property string peerUserId: ""
    property string peerName: ""
    // Attachment payloads are drawn by their own body.
    property AttachmentController attachments: null
    readonly property bool attachmentShown: kind === "attachment"
    signal quoteTapped(string messageId)

    objectName: "bubble_" + messageId
    readonly property bool rightSide: outgoing && !channel
    readonly property real maxBubble: channel ? (compact ? 520 : 640) : (compact ? 320 : 480)
    readonly property bool showAvatar: !channel && !outgoing && peerUserId.length > 0
    topPadding: channel ? 8 : (joinsPrevious ? 1 : 6)
    bottomPadding: channel ? 4 : (joinsNext ? 1 : 2)

    Item {
        visible: cell.dayChip.length > 0
        width: parent.width
        height: visible ? 36 : 0
        Rectangle {
            objectName: "dayChip"
            anchors.centerIn: parent
            width: dayText.implicitWidth + 20
            height: 24
            radius: 12
            color: VelmorTheme.surfaceContainerHigh
            VelmorText {
                id: dayText
                anchors.centerIn: parent
                role: "labelSmall"
                text: cell.dayChip
                textFormat: Text.PlainText
                color: VelmorTheme.onSurfaceVariant
            }
        }
    }
    Item {
        visible: cell.dividerLabel.length > 0
        width: parent.width
        height: visible ? 44 : 0
        Rectangle { anchors.verticalCenter: parent.verticalCenter; x: 16; width: (parent.width - pill.width) / 2 - 24; height: 1; color: VelmorTheme.alpha(VelmorTheme.primary, 50) }
        Rectangle {
            id: pill
            objectName: "newMessagesDivider"
            anchors.centerIn: parent
            width: dividerText.implicitWidth + 20
            height: 22
            radius: 11
            color: VelmorTheme.primaryContainer
            VelmorText {
                id: dividerText
                anchors.centerIn: parent
                role: "labelSmall"
                text: cell.dividerLabel
                textFormat: Text.PlainText
                color: VelmorTheme.onPrimaryContainer
            }
        }
        Rectangle { anchors.verticalCenter: parent.verticalCenter; anchors.right: parent.right; anchors.rightMargin: 16; width: (parent.width - pill.width) / 2 - 24; height: 1; color: VelmorTheme.alpha(VelmorTheme.primary, 50) }
    }

    Item {
        width: parent.width
        height: bubble.height
        ProfileAvatar {
            visible: cell.showAvatar && !cell.joinsPrevious
            x: 12
            anchors.bottom: parent.bottom
            width: 32
            height: 32
            radius: 16
            userId: cell.peerUserId
            displayName: cell.peerName
        }
        Rectangle {
            id: bubble
            objectName: "bubbleBody"
            readonly property real inset: cell.showAvatar ? 12 + 32 + 6 : 12
            x: cell.rightSide ? parent.width - width - 12 : inset
            width: Math.min(cell.maxBubble, Math.max(cell.attachmentShown ? attachment.implicitWidth : body.implicitWidth,
                                                     time.implicitWidth, quote.implicitWidth) + 28)
            height: content.implicitHeight + 20
            color: cell.channel ? VelmorTheme.surfaceContainerHighest
                 : cell.outgoing ? VelmorTheme.bubbleOut : VelmorTheme.bubbleIn
            radius: cell.channel ? 12 : 20
            border.width: cell.channel || cell.outgoing ? 0 : 1
            border.color: VelmorTheme.alpha(VelmorTheme.outline, 18)
            // The corners of the sender's side: tighter inside a run, pointed at its end.
            Rectangle {
                visible: !cell.channel && (cell.joinsPrevious)
                width: parent.radius
                height: parent.radius
                color: parent.color
                x: cell.rightSide ? parent.width - width : 0
                y: 0
                radius: 10
            }
            Rectangle {
                visible: !cell.channel && !cell.joinsNext
                width: parent.radius
                height: parent.radius
                color: parent.color
                x: cell.rightSide ? parent.width - width : 0
                y: parent.height - height
                radius: 6
            }
            Rectangle {
                visible: cell.channel
                width: cell.outgoing ? 3 : 1
                height: parent.height
                color: cell.outgoing ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.outline, 35)
            }
            Column {
                id: content
                x: 14
                y: 10
                width: parent.width - 28
                spacing: 0
                Item {
                    id: quote
                    visible: cell.quoteId.length > 0
                    width: parent.width
                    implicitWidth: visible ? Math.max(quoteTitle.implicitWidth, quoteBody.implicitWidth) + 12 : 0
                    height: visible ? quoteColumn.implicitHeight + 6 : 0
                    Rectangle { width: 3; height: quoteColumn.implicitHeight; color: VelmorTheme.primary }
                    Column {
                        id: quoteColumn
                        x: 9
                        width: parent.width - 9
                        VelmorText {
                            id: quoteTitle
                            role: "labelSmall"
                            font.weight: Font.Bold
                            text: cell.quoteLabel
                            textFormat: Text.PlainText
                            color: VelmorTheme.primary
                        }
                        VelmorText {
                            id: quoteBody
                            width: parent.width
                            role: "bodySmall"
                            text: cell.quoteText
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            color: VelmorTheme.onSurfaceVariant
                        }
                    }
                    TapHandler {
                        objectName: "quoteChip"
                        onTapped: cell.quoteTapped(cell.quoteId)
                    }
                }
                AttachmentBody {
                    id: attachment
                    visible: cell.attachmentShown
                    width: parent.width
                    controller: cell.attachments
                    messageId: cell.attachmentShown ? cell.messageId : ""
                    maxWidth: cell.maxBubble - 28
                }
                VelmorText {
                    id: body
                    objectName: "bubbleText"
                    visible: !cell.attachmentShown
                    width: parent.width
                    role: "bodyLarge"
                    text: cell.kind === "attachment" ? "📎 " + cell.text : cell.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.italic: cell.failed
                    font.pixelSize: cell.kind === "sticker" ? 56 : 16
                    color: cell.failed ? VelmorTheme.error : VelmorTheme.onSurface
                }
                Row {
                    id: time
                    visible: cell.channel || !cell.joinsNext
                    height: visible ? implicitHeight : 0
                    anchors.right: cell.rightSide ? parent.right : undefined
                    spacing: 4
                    topPadding: 2
                    VelmorIcon { visible: cell.disappearing; name: "timer"; size: 12; color: VelmorTheme.onSurfaceVariant }
                    VelmorText {
                        visible: cell.edited
                        role: "labelSmall"
                        text: "Edited"
                        textFormat: Text.PlainText
                        color: VelmorTheme.onSurfaceVariant
                    }
                    VelmorText {
                        role: "labelSmall"
                        text: cell.timeLabel
                        textFormat: Text.PlainText
                        color: VelmorTheme.onSurfaceVariant
                    }
                    VelmorIcon {
                        objectName: "notSentYet"
                        visible: cell.pending
                        name: "schedule"
                        size: 12
                        color: VelmorTheme.onSurfaceVariant
                    }
                }
            }
        }
    }
}
