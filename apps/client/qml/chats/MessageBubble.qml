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
    property bool selecting: false
    property bool selected: false
    // The list's keyboard cursor is on this message.
    property bool keyboardCurrent: false
    // Attachment payloads are drawn by their own body.
    property AttachmentController attachments: null
    readonly property bool attachmentShown: kind === "attachment"
    // A line of this device's own across the list instead of a bubble.
    readonly property bool noticeShown: kind === "safetyNumberChanged"
    signal quoteTapped(string messageId)
    // The safety-number line was tapped.
    signal safetyNumberRequested()
    // A long press (item null: the bottom sheet) or a secondary click at a point of `item`.
    signal menuRequested(var item, real x, real y)
    // A tap, long press or secondary click in select mode.
    signal toggleRequested()

    objectName: "bubble_" + messageId
    readonly property bool rightSide: outgoing && !channel
    readonly property real maxBubble: channel ? (compact ? 520 : 640) : (compact ? 320 : 480)
    readonly property bool showAvatar: !channel && !outgoing && peerUserId.length > 0
    topPadding: channel ? 8 : (joinsPrevious ? 1 : 6)
    bottomPadding: channel ? 4 : (joinsNext ? 1 : 2)

    MessageDayChip {
        visible: cell.dayChip.length > 0
        width: parent.width
        height: visible ? implicitHeight : 0
        label: cell.dayChip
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
        id: notice
        objectName: "safetyNumberLine"
        visible: cell.noticeShown
        width: parent.width
        height: visible ? noticePill.height + 12 : 0
        Rectangle {
            id: noticePill
            anchors.centerIn: parent
            width: Math.min(parent.width - 32, noticeRow.implicitWidth + 24)
            height: noticeRow.implicitHeight + 12
            radius: height / 2
            color: VelmorTheme.surfaceContainerHigh
            Row {
                id: noticeRow
                anchors.centerIn: parent
                spacing: 6
                VelmorIcon { name: "shield"; size: 16; color: VelmorTheme.onSurfaceVariant; anchors.verticalCenter: parent.verticalCenter }
                VelmorText {
                    objectName: "safetyNumberLineText"
                    // From the cell's width, not the pill's: the pill is sized from this text.
                    width: Math.min(implicitWidth, notice.width - 32 - 24 - 22)
                    role: "labelMedium"
                    text: cell.noticeShown ? cell.text : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: VelmorTheme.onSurfaceVariant
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            VelmorFocusRing {
                objectName: "safetyNumberLineFocus"
                shown: cell.noticeShown && cell.keyboardCurrent
                cornerRadius: noticePill.radius
            }
            TapHandler {
                objectName: "safetyNumberLineTap"
                enabled: cell.noticeShown && !cell.selecting
                onTapped: cell.safetyNumberRequested()
            }
        }
    }

    Item {
        id: bubbleRow
        objectName: "bubbleRow"
        readonly property real markSpace: cell.selecting ? 22 + 8 : 0
        visible: !cell.noticeShown
        width: parent.width
        height: visible ? bubble.height : 0
        // Gestures reach the whole row, empty space included.
        TapHandler {
            objectName: "bubbleGestures"
            acceptedButtons: Qt.LeftButton
            onTapped: if (cell.selecting) cell.toggleRequested()
            onLongPressed: {
                if (cell.selecting) cell.toggleRequested()
                else cell.menuRequested(null, 0, 0)
            }
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onPressedChanged: {
                if (!pressed) return
                if (cell.selecting) cell.toggleRequested()
                else cell.menuRequested(bubbleRow, point.position.x, point.position.y)
            }
        }
        VelmorIcon {
            objectName: "selectMark"
            visible: cell.selecting
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            size: 22
            name: cell.selected ? "check_circle" : "radio_button_unchecked"
            filled: cell.selected
            color: cell.selected ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.outline, 70)
        }
        ProfileAvatar {
            visible: cell.showAvatar && !cell.joinsPrevious
            x: 12 + bubbleRow.markSpace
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
            readonly property real inset: (cell.showAvatar ? 12 + 32 + 6 : 12) + bubbleRow.markSpace
            x: cell.rightSide ? parent.width - width - 12 : inset
            width: Math.min(cell.maxBubble, Math.max(cell.attachmentShown ? attachment.implicitWidth : body.implicitWidth,
                                                     time.implicitWidth, quote.implicitWidth) + 28)
            height: content.implicitHeight + 20
            color: cell.channel ? VelmorTheme.surfaceContainerHighest
                 : cell.outgoing ? VelmorTheme.bubbleOut : VelmorTheme.bubbleIn
            radius: cell.channel ? 12 : 20
            border.width: cell.channel || cell.outgoing ? 0 : 1
            border.color: VelmorTheme.alpha(VelmorTheme.outline, 18)
            // The corners of the sender's side: tighter inside a run, pointed at its end. Each is
            // a quarter of a smaller rounded box, outlined like the bubble, so the outline follows
            // the tighter corner instead of stopping at it.
            Repeater {
                model: [
                    { shown: !cell.channel && cell.joinsPrevious, top: true, radius: 10 },
                    { shown: !cell.channel && !cell.joinsNext, top: false, radius: 6 }
                ]
                Item {
                    required property var modelData
                    objectName: modelData.top ? "runCorner" : "pointedCorner"
                    visible: modelData.shown
                    width: bubble.radius
                    height: bubble.radius
                    x: cell.rightSide ? bubble.width - width : 0
                    y: modelData.top ? 0 : bubble.height - height
                    clip: true
                    Rectangle {
                        width: bubble.radius * 2
                        height: bubble.radius * 2
                        x: cell.rightSide ? -bubble.radius : 0
                        y: modelData.top ? 0 : -bubble.radius
                        radius: modelData.radius
                        color: bubble.color
                        border.width: bubble.border.width
                        border.color: bubble.border.color
                    }
                }
            }
            VelmorFocusRing {
                shown: cell.keyboardCurrent
                cornerRadius: bubble.radius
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
                        enabled: !cell.selecting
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
                    text: cell.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.italic: cell.failed
                    // Stickers: the catalogue's emoji in the colour face.
                    readonly property bool sticker: cell.kind === "sticker"
                    font.family: sticker ? VelmorType.emoji : roleStyle.family
                    font.pixelSize: sticker ? 56 : 16
                    // A sticker takes the colour face's own line; text the role's pitch.
                    lineHeight: sticker ? 1.0 : linePitch / faceLine
                    leftPadding: sticker ? 2 : 0
                    rightPadding: sticker ? 2 : 0
                    topPadding: sticker ? 4 : lineExtra / 2
                    bottomPadding: sticker ? 4 : -lineExtra / 2
                    color: cell.failed ? VelmorTheme.error : VelmorTheme.onSurface
                }
                BubbleTimestamp {
                    id: time
                    visible: cell.channel || !cell.joinsNext
                    height: visible ? implicitHeight : 0
                    anchors.right: cell.rightSide ? parent.right : undefined
                    time: cell.timeLabel
                    disappearing: cell.disappearing
                    edited: cell.edited
                    pending: cell.pending
                }
            }
        }
    }
}
