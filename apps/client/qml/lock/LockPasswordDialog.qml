import QtQuick
import QtQuick.Layouts
import Velmor

// Our own password dialog: the person's account password, typed hidden, handed to the check once
// and cleared from the field at once. Nothing of it is kept, shown or logged.
FocusScope {
    id: dialog
    objectName: "lockPasswordDialog"
    property var prompt: null
    readonly property bool checking: prompt !== null && prompt.checking
    implicitHeight: card.implicitHeight

    function takeFocus() { field.forceActiveFocus(Qt.OtherFocusReason) }
    // The text is never read here: the gate takes it out of the field and wipes the field's copy.
    function submit() {
        if (!prompt || checking || field.length === 0) return
        prompt.submitFrom(field)
    }
    onVisibleChanged: if (!visible) { if (prompt) prompt.wipeField(field); else field.clear() }

    Keys.onEscapePressed: if (prompt) prompt.cancel()

    Rectangle {
        id: card
        anchors.left: parent.left
        anchors.right: parent.right
        implicitHeight: column.implicitHeight + 44
        radius: 16
        color: VelmorTheme.surfaceContainerHighest

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 24
            anchors.topMargin: 24
            spacing: 16

            VelmorText {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                role: "titleLarge"
                text: dialog.prompt ? dialog.prompt.reason : ""
                wrapMode: Text.Wrap
            }
            VelmorText {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                role: "bodyMedium"
                color: VelmorTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                text: "Enter the password of your computer account “" + (dialog.prompt ? dialog.prompt.account : "") + "”."
            }
            VelmorTextField {
                id: field
                objectName: "lockPasswordField"
                Layout.fillWidth: true
                label: "Password"
                echoMode: TextInput.Password
                passwordMaskDelay: 0
                inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                enabled: !dialog.checking
                focus: true
                onAccepted: dialog.submit()
            }
            VelmorText {
                Layout.fillWidth: true
                objectName: "lockPasswordRefused"
                textFormat: Text.PlainText
                role: "bodySmall"
                color: VelmorTheme.error
                visible: dialog.prompt !== null && dialog.prompt.refused
                text: "That password didn’t match. Try again."
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                VelmorCircularProgress {
                    visible: dialog.checking
                    size: 18
                    strokeWidth: 2
                }
                Item { Layout.fillWidth: true }
                VelmorTextButton {
                    objectName: "lockPasswordCancel"
                    text: "Cancel"
                    onClicked: if (dialog.prompt) dialog.prompt.cancel()
                }
                VelmorFilledButton {
                    objectName: "lockPasswordSubmit"
                    Layout.fillWidth: false
                    text: "Unlock"
                    enabled: !dialog.checking && field.length > 0
                    onClicked: dialog.submit()
                    Keys.onSpacePressed: clicked()
                }
            }
        }
    }
}
