import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// A yes-or-no question about messages: `answered(true)` only when the person confirms; dismissing
// answers false.
VelmorDialog {
    id: dialog
    objectName: "confirmMessages"
    property string text: ""
    property string yesLabel: ""
    property bool _answered: false
    signal answered(bool yes)

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    onOpened: noButton.forceActiveFocus()
    onClosed: {
        if (!_answered) answered(false)
        destroy()
    }

    function answer(yes) {
        _answered = true
        answered(yes)
        close()
    }

    contentItem: VelmorText {
        role: "bodyMedium"
        color: VelmorTheme.onSurfaceVariant
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: dialog.text
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            id: noButton
            objectName: "confirmNo"
            Layout.bottomMargin: 16
            text: "Cancel"
            onClicked: dialog.answer(false)
        }
        VelmorTextButton {
            objectName: "confirmYes"
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            text: dialog.yesLabel
            textColor: VelmorTheme.error
            onClicked: dialog.answer(true)
        }
    }
}
