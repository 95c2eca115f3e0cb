import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// "Revoke device?": `answered(true)` only on "Revoke"; dismissing answers false.
VelmorDialog {
    id: dialog
    objectName: "revokeDeviceDialog"
    property string deviceId: ""
    property string text: ""
    property bool _answered: false
    signal answered(bool revoke)

    title: "Revoke device?"
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    onOpened: cancelButton.forceActiveFocus()
    onClosed: {
        if (!_answered) answered(false)
        destroy()
    }

    function answer(revoke) {
        _answered = true
        answered(revoke)
        close()
    }

    contentItem: VelmorText {
        textFormat: Text.PlainText
        role: "bodyMedium"
        color: VelmorTheme.onSurfaceVariant
        wrapMode: Text.Wrap
        text: dialog.text
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            id: cancelButton
            objectName: "revokeCancel"
            Layout.bottomMargin: 16
            text: "Cancel"
            onClicked: dialog.answer(false)
        }
        VelmorTextButton {
            objectName: "revokeConfirm"
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            text: "Revoke"
            textColor: VelmorTheme.error
            onClicked: dialog.answer(true)
        }
    }
}
