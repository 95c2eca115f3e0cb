import QtQuick
import Velmor

// The body of an attachment bubble: the picture once its preview has come, else the label with the
// file's icon and name ("GIF" for GIFs); the caption below. A tap or Enter opens the attachment.
Item {
    id: root
    property AttachmentController controller: null
    property string messageId: ""
    property real maxWidth: 280
    property color textColor: VelmorTheme.onSurface
    readonly property var media: controller ? controller.describe(messageId) : ({})
    readonly property bool opening: controller !== null && controller.openingId === messageId
    readonly property bool hasPicture: controller !== null && controller.previewRevision >= 0
        && controller.hasPreview(messageId)
    readonly property size pictureSize: hasPicture ? controller.previewSize(messageId) : Qt.size(0, 0)
    readonly property real boxWidth: Math.min(280, maxWidth)
    readonly property real boxHeight: pictureSize.width > 0 ? Math.min(240, boxWidth * pictureSize.height / pictureSize.width) : 0
    readonly property bool showPicture: hasPicture && picture.status !== Image.Error
    objectName: "attachmentBody_" + messageId

    implicitWidth: Math.max(showPicture ? boxWidth : label.implicitWidth,
                            captionText.visible ? Math.min(Math.ceil(captionMetrics.advanceWidth) + 1, maxWidth) : 0)
    implicitHeight: column.implicitHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: media.isGif ? "GIF" : (media.fileName || "")
    Keys.onReturnPressed: root.activate()
    Keys.onEnterPressed: root.activate()
    Keys.onSpacePressed: root.activate()

    // An image bubble asks for its preview after it was drawn.
    Component.onCompleted: Qt.callLater(root.askPreview)
    onMessageIdChanged: Qt.callLater(root.askPreview)
    function askPreview() {
        if (controller && media.isImage) controller.ensurePreview(messageId)
    }
    function activate() {
        if (controller && !controller.selecting && !opening) controller.open(messageId)
    }

    VelmorFocusRing { target: root; cornerRadius: 12 }
    // The caption's width on one line, independent of the width it is laid out in.
    TextMetrics { id: captionMetrics; font: captionText.font; text: captionText.text }

    Column {
        id: column
        width: parent.width
        Image {
            id: picture
            objectName: "attachmentPicture"
            visible: root.showPicture
            width: root.boxWidth
            height: visible ? root.boxHeight : 0
            asynchronous: true
            fillMode: Image.PreserveAspectCrop
            sourceSize: Qt.size(Math.ceil(root.boxWidth * Screen.devicePixelRatio),
                                Math.ceil(root.boxHeight * Screen.devicePixelRatio))
            source: root.hasPicture && root.boxHeight > 0
                ? root.controller.previewUrl(root.messageId) + "/fit=cover,shape=rounded,radius="
                  + (12 / Math.min(root.boxWidth, root.boxHeight)).toFixed(4)
                : ""
        }
        Row {
            id: label
            objectName: "attachmentLabel"
            visible: !root.showPicture
            height: visible ? implicitHeight : 0
            spacing: 8
            Item {
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                VelmorIcon {
                    visible: !root.opening
                    name: root.media.isGif ? "gif_box" : root.media.isImage ? "image" : "attach_file"
                    size: 18
                    color: VelmorTheme.primary
                }
                VelmorCircularProgress {
                    objectName: "attachmentOpening"
                    visible: root.opening
                    size: 18
                    strokeWidth: 2
                }
            }
            VelmorText {
                objectName: "attachmentName"
                width: Math.min(implicitWidth, root.maxWidth - 26)
                role: "bodyLarge"
                text: root.media.isGif ? "GIF" : (root.media.fileName || "")
                textFormat: Text.PlainText
                font.underline: true
                color: VelmorTheme.primary
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
        Item { width: 1; height: captionText.visible ? 6 : 0 }
        VelmorText {
            id: captionText
            objectName: "attachmentCaption"
            visible: text.length > 0
            width: root.width
            role: "bodyLarge"
            text: root.media.caption || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: root.textColor
        }
    }

    TapHandler {
        objectName: "attachmentTap"
        onTapped: root.activate()
    }
}
