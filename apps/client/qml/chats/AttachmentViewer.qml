import QtQuick
import QtQuick.Controls as T
import QtQuick.Layouts
import Velmor

// An opened picture: its name and Close above, the picture fitted below, zoomed with the wheel or a
// pinch and panned by dragging; "Could not render image" when it does not decode.
T.Popup {
    id: viewer
    objectName: "attachmentViewer"
    property AttachmentController controller: null
    readonly property bool viewing: controller !== null && controller.viewing
    property Item _returnFocusTo: null
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: T.Overlay.overlay
    width: Math.min(720, parent ? parent.width - 48 : 720)
    height: Math.min(720, parent ? parent.height - 48 : 720)
    padding: 0

    onViewingChanged: {
        if (viewing) {
            const holder = parent ? parent.Window : null
            _returnFocusTo = holder && holder.activeFocusItem ? holder.activeFocusItem : null
            zoom.reset()
            open()
        } else if (visible) {
            close()
        }
    }
    onOpened: closeButton.forceActiveFocus()
    onClosed: {
        if (controller && controller.viewing) controller.closeViewer()
        if (_returnFocusTo && _returnFocusTo.visible) _returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
        _returnFocusTo = null
    }

    T.Overlay.modal: Rectangle { color: VelmorTheme.alpha(VelmorTheme.scrim, 60) }
    background: Rectangle { radius: 16; color: VelmorTheme.surfaceContainerHighest }

    contentItem: ColumnLayout {
        spacing: 0
        // Zoom by keyboard too.
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Plus || event.key === Qt.Key_Equal) { zoom.by(1.25); event.accepted = true }
            else if (event.key === Qt.Key_Minus) { zoom.by(0.8); event.accepted = true }
            else if (event.key === Qt.Key_0) { zoom.reset(); event.accepted = true }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 8
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 8
            VelmorText {
                objectName: "viewerName"
                Layout.fillWidth: true
                role: "titleMedium"
                text: viewer.controller ? viewer.controller.viewerName : ""
                textFormat: Text.PlainText
                maximumLineCount: 1
                elide: Text.ElideRight
                color: VelmorTheme.onSurface
            }
            VelmorIconButton {
                id: closeButton
                objectName: "viewerClose"
                iconName: "close"
                tip: "Close"
                onClicked: viewer.close()
            }
        }
        Item {
            id: stage
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 12
            clip: true

            QtObject {
                id: zoom
                property real scale: 1
                function reset() { scale = 1; flick.contentX = 0; flick.contentY = 0 }
                function by(factor) { scale = Math.max(1, Math.min(8, scale * factor)) }
            }
            Flickable {
                id: flick
                anchors.fill: parent
                contentWidth: Math.max(width, picture.paintedWidth * zoom.scale)
                contentHeight: Math.max(height, picture.paintedHeight * zoom.scale)
                boundsBehavior: Flickable.StopAtBounds
                interactive: zoom.scale > 1
                Image {
                    id: picture
                    objectName: "viewerPicture"
                    width: flick.width * zoom.scale
                    height: flick.height * zoom.scale
                    anchors.centerIn: parent
                    asynchronous: true
                    cache: false
                    fillMode: Image.PreserveAspectFit
                    sourceSize: Qt.size(2048, 2048)
                    source: viewer.controller && viewer.controller.viewerPictureUrl.length > 0
                        ? viewer.controller.viewerPictureUrl + "/fit=contain" : ""
                }
                PinchHandler {
                    target: null
                    property real startScale: 1
                    onActiveChanged: if (active) startScale = zoom.scale
                    onActiveScaleChanged: if (active) zoom.scale = Math.max(1, Math.min(8, startScale * activeScale))
                }
            }
            WheelHandler {
                acceptedModifiers: Qt.NoModifier
                onWheel: (event) => zoom.by(event.angleDelta.y > 0 ? 1.25 : 0.8)
            }
            VelmorCircularProgress {
                anchors.centerIn: parent
                visible: picture.status === Image.Loading
            }
            VelmorText {
                objectName: "viewerFailed"
                anchors.centerIn: parent
                visible: picture.status === Image.Error || (picture.status === Image.Ready && picture.implicitWidth <= 0)
                role: "bodyLarge"
                text: "Could not render image"
                textFormat: Text.PlainText
                color: VelmorTheme.onSurfaceVariant
            }
        }
    }
}
