import QtQuick
import QtQuick.Controls as T
import Velmor

// The text field with the reply banner above it, the attachment menu before it and the send button
// beside it.
Rectangle {
    id: root
    objectName: "composer"
    property ComposerController controller: null
    property bool channel: false
    property bool compact: false
    readonly property alias attachMenu: attachMenu
    readonly property alias stickerSheet: stickerSheet
    color: VelmorTheme.surface
    implicitHeight: column.implicitHeight
    // The attachment flow answers these two.
    signal fileRequested()
    signal gifRequested()

    function chooseAttachment(value) {
        if (!controller || controller.sending) return
        if (value === "file") fileRequested()
        else if (value === "gif") gifRequested()
        else if (value === "sticker") stickerSheet.open()
    }

    function sendNow() {
        if (controller && controller.hasText && !controller.sending) controller.send()
    }

    Rectangle { width: parent.width; height: 1; color: VelmorTheme.alpha(VelmorTheme.outline, 25) }

    Column {
        id: column
        width: parent.width
        Item {
            objectName: "replyBanner"
            visible: root.controller !== null && root.controller.replying
            width: parent.width
            height: visible ? 48 : 0
            Rectangle { x: 16; y: 8; width: 3; height: 32; color: VelmorTheme.primary }
            Column {
                x: 28
                y: 6
                width: parent.width - 28 - 56
                VelmorText {
                    role: "labelSmall"
                    font.weight: Font.Bold
                    text: root.controller ? root.controller.replyLabel : ""
                    textFormat: Text.PlainText
                    color: VelmorTheme.primary
                }
                VelmorText {
                    width: parent.width
                    role: "bodySmall"
                    text: root.controller ? root.controller.replyText : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            VelmorIconButton {
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                tip: "Cancel reply"
                onClicked: root.controller.cancelReply()
            }
        }
        Item {
            width: parent.width
            height: Math.max(field.height, 44) + 2 * (root.compact ? 8 : 12)
            VelmorIconButton {
                id: attach
                objectName: "attachButton"
                x: root.compact ? 8 : 12
                anchors.bottom: parent.bottom
                anchors.bottomMargin: root.compact ? 8 : 12
                width: 44
                height: 44
                iconName: "add_circle"
                tip: "Photo, file, GIF, or sticker"
                enabled: root.controller !== null && !root.controller.sending
                onClicked: attachMenu.openAt(attach, 0, -attachMenu.implicitHeight - 4)
            }
            VelmorMenu {
                id: attachMenu
                objectName: "attachMenu"
                VelmorMenuItem { objectName: "attachFile"; text: "Photo or file"; iconName: "attach_file"; onTriggered: root.chooseAttachment("file") }
                VelmorMenuItem { objectName: "attachGif"; text: "GIF"; iconName: "gif_box"; onTriggered: root.chooseAttachment("gif") }
                VelmorMenuItem { objectName: "attachSticker"; text: "Stickers"; iconName: "add_reaction"; onTriggered: root.chooseAttachment("sticker") }
            }
            T.ScrollView {
                id: scroller
                x: attach.x + attach.width
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - x - (root.compact ? 8 : 12) - send.width - 6
                height: Math.min(field.implicitHeight, field.lineHeight * 5 + field.topPadding + field.bottomPadding)
                T.TextArea {
                    id: field
                    objectName: "composerField"
                    readonly property real lineHeight: fontMetrics.lineSpacing
                    placeholderText: root.channel ? "Write a post" : "Message"
                    placeholderTextColor: VelmorTheme.onSurfaceVariant
                    color: VelmorTheme.onSurface
                    font.family: VelmorType.body
                    font.pixelSize: 16
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 11
                    bottomPadding: 11
                    background: Rectangle {
                        radius: 22
                        color: VelmorTheme.surfaceContainerHighest
                        border.width: field.activeFocus ? 1.5 : 0
                        border.color: VelmorTheme.primary
                    }
                    FontMetrics { id: fontMetrics; font: field.font }
                    // The program's own changes (clearing after a send) come back through the controller
                    // and are no edits by the person.
                    property bool syncing: false
                    onTextChanged: if (!syncing && root.controller) root.controller.edit(text)
                    Connections {
                        target: root.controller
                        function onTextChanged() {
                            if (field.text === root.controller.text) return
                            field.syncing = true
                            field.text = root.controller.text
                            field.cursorPosition = field.text.length
                            field.syncing = false
                        }
                    }
                    Keys.onPressed: (event) => {
                        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
                        // Shift+Enter, Enter in the compact layout and Enter while an input method
                        // composes all go to the field.
                        if (event.modifiers & Qt.ShiftModifier || root.compact || field.inputMethodComposing) return
                        event.accepted = true
                        if (!event.isAutoRepeat) root.sendNow()
                    }
                }
            }
            VelmorIconButton {
                id: send
                objectName: "sendButton"
                anchors.right: parent.right
                anchors.rightMargin: root.compact ? 8 : 12
                anchors.bottom: parent.bottom
                anchors.bottomMargin: root.compact ? 8 : 12
                width: 44
                height: 44
                filled: true
                iconName: root.controller && root.controller.sending ? "" : "send"
                tip: root.channel ? "Post" : "Send"
                enabled: root.controller !== null && root.controller.hasText && !root.controller.sending
                onClicked: root.sendNow()
                VelmorCircularProgress {
                    objectName: "sendingRing"
                    anchors.centerIn: parent
                    visible: root.controller !== null && root.controller.sending
                    size: 18
                    strokeWidth: 2
                }
            }
        }
    }

    StickerSheet {
        id: stickerSheet
        onChosen: (packId, stickerId) => { if (root.controller) root.controller.sendSticker(packId, stickerId) }
    }
}
