import QtQuick
import QtQuick.Layouts
import Velmor

// The safety number of a one-to-one chat, following its computation: a spinner while it runs, the
// failure sentence with "Close", or the number as a QR code and as digits with "Copy digits".
VelmorBottomSheet {
    id: sheet
    objectName: "safetyNumberSheet"
    property var controller: null
    property bool copied: false
    readonly property int state: controller ? controller.safetyState : ConversationHeaderController.Closed
    readonly property bool running: state === ConversationHeaderController.Running
    readonly property bool done: state === ConversationHeaderController.Done
    height: scroller.height + topPadding + bottomPadding

    onStateChanged: {
        if (state === ConversationHeaderController.Closed) { if (opened) close() }
        else if (!opened && !visible) open()
    }
    onAboutToShow: copied = false
    onClosed: if (controller) controller.closeSafetyNumber()

    Flickable {
        id: scroller
        objectName: "safetySheetScroll"
        width: sheet.width
        height: Math.min(content.implicitHeight, (sheet.parent ? sheet.parent.height * 0.9 : 600) - sheet.topPadding - sheet.bottomPadding)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height

        ColumnLayout {
            id: content
            width: scroller.width
            spacing: 0
            VelmorCircularProgress {
                objectName: "safetyProgress"
                visible: sheet.running
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                Layout.bottomMargin: 32
            }
            VelmorText {
                objectName: "safetyTitle"
                visible: !sheet.running
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                role: "titleLarge"
                horizontalAlignment: Text.AlignHCenter
                text: "Safety number"
            }
            VelmorText {
                objectName: "safetyText"
                visible: !sheet.running
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 8
                role: "bodyMedium"
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                text: sheet.controller ? sheet.controller.safetyText : ""
            }
            Rectangle {
                objectName: "safetyQrCard"
                visible: sheet.done
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                Layout.preferredWidth: 180 + 24
                Layout.preferredHeight: 180 + 24
                radius: 16
                color: VelmorTheme.surface
                border.width: 1
                border.color: VelmorTheme.outlineVariant
                VelmorQrCode {
                    id: qr
                    objectName: "safetyQr"
                    anchors.centerIn: parent
                    width: 180
                    height: 180
                    visible: valid
                    text: sheet.controller ? sheet.controller.safetyQrText : ""
                    color: VelmorTheme.codeModule
                    background: VelmorTheme.codePanel
                }
                VelmorIcon {
                    visible: !qr.valid
                    anchors.centerIn: parent
                    name: "qr_code_2"
                    size: 64
                }
            }
            VelmorDigitsText {
                objectName: "safetyDigits"
                visible: sheet.done
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 16
                font.pixelSize: 18
                font.letterSpacing: 1.2
                lineMultiple: 1.6
                digits: sheet.controller ? sheet.controller.safetyDigits : ""
            }
            TextEdit {
                objectName: "safetyFingerprint"
                visible: sheet.done
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 8
                readOnly: true
                selectByMouse: true
                activeFocusOnPress: false
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                horizontalAlignment: TextEdit.AlignHCenter
                font.family: "monospace"
                font.pixelSize: 11
                color: VelmorTheme.textSecondary
                selectionColor: VelmorTheme.primaryContainer
                text: sheet.controller ? sheet.controller.safetyFingerprint : ""
            }
            VelmorFilledButton {
                id: copyButton
                objectName: "copyDigits"
                visible: sheet.done
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 20
                text: "Copy digits"
                onClicked: {
                    Shell.services.copyText(sheet.controller ? sheet.controller.safetyDigits : "")
                    if (sheet.opened) {
                        sheet.copied = true
                        Shell.services.showMessage("Safety number copied")
                    }
                }
            }
            VelmorTextButton {
                objectName: "safetyClose"
                visible: !sheet.running && !sheet.done
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                text: "Close"
                onClicked: sheet.close()
            }
            Item { Layout.preferredHeight: 8 }
        }
    }
}
