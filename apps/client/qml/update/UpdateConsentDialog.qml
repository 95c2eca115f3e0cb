import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// "Update Velmor?": the release's notes (or its version), "Later" and "Update". Escape, a click
// outside and "Later" all answer no.
VelmorDialog {
    id: dialog
    objectName: "updateConsentDialog"
    readonly property var updates: Updates.controller
    parent: T.Overlay.overlay
    title: updates !== null ? updates.dialogTitle : ""
    visible: updates !== null && updates.dialogOpen
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    onClosed: if (updates !== null && updates.dialogOpen) updates.answer(false)
    onOpened: laterButton.forceActiveFocus(Qt.PopupFocusReason)

    contentItem: ColumnLayout {
        spacing: 24
        VelmorText {
            objectName: "updateConsentText"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            role: "bodyMedium"
            color: VelmorTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            text: dialog.updates !== null ? dialog.updates.dialogText : ""
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            VelmorTextButton {
                id: laterButton
                objectName: "updateLaterButton"
                text: "Later"
                onClicked: dialog.updates.answer(false)
            }
            VelmorFilledButton {
                objectName: "updateNowButton"
                Layout.fillWidth: false
                text: "Update"
                onClicked: dialog.updates.answer(true)
                Keys.onSpacePressed: clicked()
            }
        }
    }
}
