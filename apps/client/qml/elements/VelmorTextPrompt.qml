import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmor

// A modal one-field prompt. `finished` carries the trimmed text when confirmed, null when
// cancelled or dismissed (outside tap, Escape). With `maxLines` above 1 the field is that many
// lines tall and Enter makes a new line; an obscured field is always one line.
VelmorDialog {
    id: prompt
    property string label: ""
    property string hint: ""
    property string initial: ""
    property string confirmLabel: "Save"
    property int maxLength: -1
    property alias maxLines: rules.maxLines
    property alias obscure: rules.obscure
    property int capitalization: Qt.ImhNone
    readonly property alias rules: rules
    readonly property Item field: rules.multiLine ? area : line
    readonly property string text: field.text
    signal finished(var result)

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside

    TextPromptController {
        id: rules
        onFinished: (result) => prompt.finished(result)
    }

    function confirm() {
        rules.confirm(field.text)
        close()
    }
    function cancel() {
        rules.dismiss()
        close()
    }
    onOpened: field.forceActiveFocus()
    onClosed: {
        rules.dismiss()  // no answer yet: dismissed
        destroy()
    }

    contentItem: ColumnLayout {
        spacing: 0
        VelmorTextField {
            id: line
            objectName: "promptField"
            visible: !rules.multiLine
            Layout.fillWidth: true
            label: prompt.label
            placeholderText: prompt.hint
            text: prompt.initial
            maximumLength: prompt.maxLength > 0 ? prompt.maxLength : 32767
            echoMode: prompt.obscure ? TextInput.Password : TextInput.Normal
            passwordCharacter: "\u2022"
            inputMethodHints: prompt.capitalization | (prompt.obscure ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText : 0)
            Keys.onReturnPressed: if (rules.submitsOnEnter) prompt.confirm()
            Keys.onEnterPressed: if (rules.submitsOnEnter) prompt.confirm()
        }
        Rectangle {
            id: areaBox
            objectName: "promptAreaBox"
            visible: rules.multiLine
            Layout.fillWidth: true
            readonly property real labelSpace: prompt.label.length > 0 ? 8 + labelMetrics.height : 0
            implicitHeight: labelSpace + rules.lines * areaMetrics.lineSpacing + area.topPadding + area.bottomPadding
                + (prompt.label.length > 0 ? 4 : 0)
            radius: 12
            color: VelmorTheme.surfaceContainerHighest
            border.width: area.activeFocus ? 1.5 : 1
            border.color: area.activeFocus ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.outline, 70)

            FontMetrics { id: areaMetrics; font: area.font }
            FontMetrics { id: labelMetrics; font: areaLabel.font }
            Text {
                id: areaLabel
                visible: prompt.label.length > 0
                x: 16
                y: 8
                text: prompt.label
                textFormat: Text.PlainText
                font.family: VelmorType.body
                font.pixelSize: 12
                color: area.activeFocus ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
            }
            Flickable {
                id: areaScroll
                anchors.fill: parent
                anchors.topMargin: areaBox.labelSpace
                clip: true
                contentWidth: width
                contentHeight: area.implicitHeight
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                T.TextArea.flickable: T.TextArea {
                    id: area
                    objectName: "promptArea"
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: prompt.label.length > 0 ? 4 : 14
                    bottomPadding: 14
                    wrapMode: TextEdit.Wrap
                    text: prompt.initial
                    placeholderText: prompt.hint
                    placeholderTextColor: VelmorTheme.onSurfaceVariant
                    inputMethodHints: prompt.capitalization | Qt.ImhMultiLine
                    font.family: VelmorType.body
                    font.pixelSize: 16
                    color: VelmorTheme.onSurface
                    selectionColor: VelmorTheme.alpha(VelmorTheme.primary, 35)
                    selectedTextColor: VelmorTheme.onSurface
                    background: null
                    onTextChanged: {
                        if (prompt.maxLength > 0 && text.length > prompt.maxLength) {
                            const at = Math.min(cursorPosition, prompt.maxLength)
                            text = text.substring(0, prompt.maxLength)
                            cursorPosition = at
                        }
                    }
                }
            }
        }
        VelmorText {
            objectName: "promptCounter"
            visible: prompt.maxLength > 0
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 4
            role: "bodySmall"
            text: prompt.field.text.length + "/" + prompt.maxLength
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            objectName: "cancelButton"
            Layout.bottomMargin: 20
            text: "Cancel"
            onClicked: prompt.cancel()
        }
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
