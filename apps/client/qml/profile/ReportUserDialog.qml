import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// Reporting a user: a reason, then "Email support" hands a mail link to the mail program. When
// none takes it, the dialog stays open with the reason.
VelmorDialog {
    id: dialog
    objectName: "reportUserDialog"
    property string conversationId: ""
    property string userId: ""
    property string username: ""
    readonly property alias report: report

    title: "Report"
    closePolicy: report.sending ? T.Popup.NoAutoClose : (T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside)
    onOpened: reason.forceActiveFocus()
    onClosed: {
        report.leave()
        destroy()
    }

    ReportUserController {
        id: report
        conversationId: dialog.conversationId
        userId: dialog.userId
        username: dialog.username
        reason: reason.text
        onCloseRequested: dialog.close()
    }

    contentItem: ColumnLayout {
        spacing: 12
        VelmorText {
            Layout.fillWidth: true
            role: "bodyMedium"
            color: VelmorTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            text: "We cannot read end-to-end encrypted chats. A report sends account and conversation metadata to support — not message text."
        }
        Rectangle {
            id: box
            Layout.fillWidth: true
            implicitHeight: 8 + labelText.height + 3 * metrics.lineSpacing + 4 + 14
            radius: 12
            color: VelmorTheme.surfaceContainerHighest
            border.width: reason.activeFocus ? 1.5 : 1
            border.color: reason.activeFocus ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.outline, 70)
            FontMetrics { id: metrics; font: reason.font }
            Text {
                id: labelText
                x: 16
                y: 8
                text: "Reason"
                textFormat: Text.PlainText
                font.family: VelmorType.body
                font.pixelSize: 12
                color: reason.activeFocus ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
            }
            Flickable {
                anchors.fill: parent
                anchors.topMargin: 8 + labelText.height
                clip: true
                contentWidth: width
                contentHeight: reason.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                T.TextArea.flickable: T.TextArea {
                    id: reason
                    objectName: "reasonField"
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 4
                    bottomPadding: 14
                    wrapMode: TextEdit.Wrap
                    placeholderText: "Short description"
                    placeholderTextColor: VelmorTheme.onSurfaceVariant
                    font.family: VelmorType.body
                    font.pixelSize: 16
                    color: VelmorTheme.onSurface
                    selectionColor: VelmorTheme.alpha(VelmorTheme.primary, 35)
                    selectedTextColor: VelmorTheme.onSurface
                    background: null
                    KeyNavigation.priority: KeyNavigation.BeforeItem
                    KeyNavigation.tab: cancelButton
                    onTextChanged: {
                        if (text.length > 500) {
                            const at = Math.min(cursorPosition, 500)
                            text = text.substring(0, 500)
                            cursorPosition = at
                        }
                    }
                }
            }
        }
        VelmorText {
            objectName: "reasonCounter"
            Layout.alignment: Qt.AlignRight
            role: "bodySmall"
            text: reason.text.length + "/500"
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            id: cancelButton
            objectName: "reportCancel"
            Layout.bottomMargin: 20
            enabled: !report.sending
            text: "Cancel"
            onClicked: dialog.close()
        }
        VelmorFilledButton {
            objectName: "reportSend"
            Layout.fillWidth: false
            Layout.rightMargin: 24
            Layout.bottomMargin: 20
            enabled: report.canSend
            text: "Email support"
            onClicked: report.submit()
        }
    }
}
