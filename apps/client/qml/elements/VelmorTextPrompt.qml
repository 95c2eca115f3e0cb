import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// A modal one-field prompt. `finished` carries the trimmed text when confirmed, null when
// cancelled or dismissed (outside tap, Escape).
VelmorDialog {
    id: prompt
    property string label: ""
    property string hint: ""
    property string initial: ""
    property string confirmLabel: "Save"
    property int maxLength: -1
    property int maxLines: 1
    property bool obscure: false
    property int capitalization: Qt.ImhNone
    property bool _answered: false
    signal finished(var result)

    readonly property bool singleLine: obscure || maxLines <= 1
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside

    function confirm() {
        _answered = true
        finished(field.text.trim())
        close()
    }
    function cancel() {
        _answered = true
        finished(null)
        close()
    }
    onOpened: field.forceActiveFocus()
    onClosed: {
        if (!_answered) finished(null)
        destroy()
    }

    contentItem: ColumnLayout {
        spacing: 0
        VelmorTextField {
            id: field
            objectName: "promptField"
            Layout.fillWidth: true
            label: prompt.label
            placeholderText: prompt.hint
            text: prompt.initial
            maximumLength: prompt.maxLength > 0 ? prompt.maxLength : 32767
            echoMode: prompt.obscure ? TextInput.Password : TextInput.Normal
            passwordCharacter: "\u2022"
            inputMethodHints: prompt.capitalization
            Keys.onReturnPressed: if (prompt.maxLines === 1) prompt.confirm()
            Keys.onEnterPressed: if (prompt.maxLines === 1) prompt.confirm()
        }
        VelmorText {
            textFormat: Text.PlainText
            visible: prompt.maxLength > 0
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 4
            role: "bodySmall"
            text: field.text.length + "/" + prompt.maxLength
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton { objectName: "cancelButton"; text: "Cancel"; onClicked: prompt.cancel() }
        VelmorFilledButton {
            objectName: "confirmButton"
            Layout.fillWidth: false
            Layout.rightMargin: 24
            Layout.bottomMargin: 20
            text: prompt.confirmLabel
            onClicked: prompt.confirm()
        }
    }
}
