import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// A question with "Cancel" and one action: `answered(true)` only when the action is chosen;
// dismissing answers false.
VelmorDialog {
    id: dialog
    objectName: "confirmActionDialog"
    property string text: ""
    property string actionLabel: ""
    property bool _answered: false
    signal answered(bool confirmed)

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    onOpened: cancelButton.forceActiveFocus()
    onClosed: {
        if (!_answered) answered(false)
        destroy()
    }
    function answer(confirmed) {
        _answered = true
        answered(confirmed)
        close()
    }

    contentItem: VelmorText {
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
            objectName: "confirmCancel"
            Layout.bottomMargin: 16
            text: "Cancel"
            onClicked: dialog.answer(false)
        }
        VelmorTextButton {
            objectName: "confirmAction"
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            text: dialog.actionLabel
            textColor: VelmorTheme.error
            onClicked: dialog.answer(true)
        }
    }
}
