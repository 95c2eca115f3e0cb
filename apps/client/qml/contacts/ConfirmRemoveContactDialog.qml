import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// "Remove contact?": `answered(true)` only when the person confirms; dismissing answers false.
VelmorDialog {
    id: dialog
    objectName: "confirmRemoveContact"
    property string username: ""
    property bool _answered: false
    signal answered(bool remove)

    title: "Remove contact?"
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    onOpened: cancelButton.forceActiveFocus()
    onClosed: {
        if (!_answered) answered(false)
        destroy()
    }

    function answer(remove) {
        _answered = true
        answered(remove)
        close()
    }

    contentItem: VelmorText {
        role: "bodyMedium"
        color: VelmorTheme.onSurfaceVariant
        wrapMode: Text.Wrap
        text: "@" + dialog.username + " stays on Velmor. They’ll just leave your saved list."
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            id: cancelButton
            objectName: "removeCancel"
            Layout.bottomMargin: 16
            text: "Cancel"
            onClicked: dialog.answer(false)
        }
        VelmorTextButton {
            objectName: "removeConfirm"
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            text: "Remove"
            textColor: VelmorTheme.error
            onClicked: dialog.answer(true)
        }
    }
}
