import QtQuick
import QtQuick.Layouts
import Velmor

// "Link another device": the link code as a QR code (dark on a light panel, square modules), as
// selectable text, and a button that copies it.
VelmorBottomSheet {
    id: sheet
    objectName: "linkDeviceSheet"
    property var controller: null
    height: scroller.height + topPadding + bottomPadding
    onOpened: copyButton.forceActiveFocus()
    onClosed: destroy()

    Flickable {
        id: scroller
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
            VelmorText {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                role: "titleLarge"
                horizontalAlignment: Text.AlignHCenter
                text: "Link another device"
            }
            VelmorText {
                textFormat: Text.PlainText
                objectName: "linkExplanation"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 8
                role: "bodyMedium"
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                horizontalAlignment: Text.AlignHCenter
                color: VelmorTheme.onSurfaceVariant
                text: sheet.controller ? sheet.controller.linkText : ""
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                Layout.preferredWidth: 232
                Layout.preferredHeight: 232
                radius: 12
                color: VelmorTheme.codePanel
                VelmorQrCode {
                    objectName: "linkQr"
                    anchors.centerIn: parent
                    width: 200
                    height: 200
                    text: sheet.controller ? sheet.controller.linkPayload : ""
                    color: VelmorTheme.codeModule
                    background: VelmorTheme.codePanel
                }
            }
            TextEdit {
                objectName: "linkPayloadText"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 12
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAnywhere
                horizontalAlignment: TextEdit.AlignHCenter
                font.family: "monospace"
                font.pixelSize: 14
                color: VelmorTheme.textMain
                selectionColor: VelmorTheme.primaryContainer
                text: sheet.controller ? sheet.controller.linkPayload : ""
            }
            VelmorFilledButton {
                id: copyButton
                objectName: "copyLinkCode"
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 16
                Layout.bottomMargin: 8
                text: "Copy link code"
                onClicked: if (sheet.controller) sheet.controller.copyLinkCode()
            }
        }
    }
}
