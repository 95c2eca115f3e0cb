import QtQuick
import QtQuick.Controls as T
import QtQuick.Layouts
import Velmor

// The picked file before it goes: its picture (or its name), an optional caption, Cancel and Send.
VelmorDialog {
    id: dialog
    objectName: "attachmentComposeDialog"
    property AttachmentController controller: null
    readonly property bool composing: controller !== null && controller.composing
    title: controller ? controller.composeTitle : ""
    width: Math.min(parent ? parent.width - 48 : 468, 420 + leftPadding + rightPadding)

    onComposingChanged: {
        if (composing) {
            caption.text = ""
            open()
        } else if (opened || visible) {
            close()
        }
    }
    onOpened: caption.forceActiveFocus()
    // Escape, a click outside or Cancel: nothing is sent.
    onClosed: if (controller && controller.composing) controller.cancelCompose()

    function send() {
        if (controller && controller.composing) controller.sendComposed(caption.text)
    }

    contentItem: ColumnLayout {
        spacing: 16
        Item {
            objectName: "composePreview"
            Layout.fillWidth: true
            visible: dialog.controller !== null && dialog.controller.composeIsImage
            implicitHeight: !visible ? 0 : picture.failed ? 80 : picture.shownHeight
            Image {
                id: picture
                objectName: "composePicture"
                readonly property bool failed: status === Image.Error || (status === Image.Ready && implicitWidth <= 0)
                readonly property real shownHeight: status === Image.Ready && implicitWidth > 0
                    ? Math.min(240, width * implicitHeight / implicitWidth) : 0
                width: parent.width
                height: shownHeight
                visible: !failed
                asynchronous: true
                cache: false
                fillMode: Image.PreserveAspectFit
                sourceSize: Qt.size(Math.ceil(420 * Screen.devicePixelRatio), Math.ceil(240 * Screen.devicePixelRatio))
                source: dialog.controller && dialog.controller.composePictureUrl.length > 0
                    ? dialog.controller.composePictureUrl + "/fit=contain,shape=rounded,radius=0.05" : ""
            }
            Rectangle {
                objectName: "previewUnavailable"
                visible: picture.failed
                width: parent.width
                height: 80
                radius: 12
                color: VelmorTheme.surfaceContainer
                VelmorText {
                    anchors.centerIn: parent
                    role: "bodyMedium"
                    text: "Preview unavailable"
                    textFormat: Text.PlainText
                    color: VelmorTheme.onSurfaceVariant
                }
            }
        }
        Rectangle {
            objectName: "composeFile"
            Layout.fillWidth: true
            visible: dialog.controller !== null && !dialog.controller.composeIsImage
            implicitHeight: visible ? 56 : 0
            radius: 12
            color: VelmorTheme.alpha(VelmorTheme.primary, 10)
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 12
                VelmorIcon { name: "description"; size: 24; color: VelmorTheme.primary }
                VelmorText {
                    objectName: "composeFileName"
                    Layout.fillWidth: true
                    role: "bodyLarge"
                    text: dialog.controller ? dialog.controller.composeName : ""
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    color: VelmorTheme.onSurface
                }
            }
        }
        T.ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(caption.implicitHeight,
                                             caption.lineHeight * 4 + caption.topPadding + caption.bottomPadding)
            T.TextArea {
                id: caption
                objectName: "captionField"
                readonly property real lineHeight: captionMetrics.lineSpacing
                placeholderText: "Add a message…"
                placeholderTextColor: VelmorTheme.onSurfaceVariant
                color: VelmorTheme.onSurface
                font.family: VelmorType.body
                font.pixelSize: 16
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                inputMethodHints: Qt.ImhNone
                leftPadding: 16
                rightPadding: 16
                topPadding: 12
                bottomPadding: 12
                background: Rectangle {
                    radius: 12
                    color: VelmorTheme.surfaceContainer
                    border.width: caption.activeFocus ? 1.5 : 1
                    border.color: caption.activeFocus ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.outline, 70)
                }
                FontMetrics { id: captionMetrics; font: caption.font }
                // The keyboard's action is to send; Shift+Enter breaks the line.
                Keys.onPressed: (event) => {
                    if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
                    if (event.modifiers & Qt.ShiftModifier || caption.inputMethodComposing) return
                    event.accepted = true
                    if (!event.isAutoRepeat) dialog.send()
                }
            }
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            objectName: "composeCancel"
            text: "Cancel"
            onClicked: dialog.close()
        }
        VelmorTextButton {
            objectName: "composeSend"
            text: "Send"
            onClicked: dialog.send()
        }
        Item { width: 16 }
    }
}
