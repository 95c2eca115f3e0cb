import QtQuick
import QtQuick.Controls as T
import QtQuick.Layouts
import Velmor

// "New message": a person from the contacts or a typed @username; answers the trimmed text.
VelmorDialog {
    id: dialog
    objectName: "newMessageDialog"
    title: "New message"
    signal answered(string text)
    readonly property real bodyHeight: Math.max(320, Math.min(480, (parent ? parent.height : 600) * 0.55))
    width: Math.min(parent ? parent.width - 48 : 448, 448)

    onOpened: picker.start()
    onClosed: picker.leave()
    function openFresh() {
        to.text = ""
        open()
        to.forceActiveFocus()
    }
    function finish(text) {
        close()
        const answer = text.trim()
        if (answer.length > 0) answered(answer)
    }

    contentItem: ColumnLayout {
        implicitHeight: dialog.bodyHeight
        spacing: 12
        VelmorText {
            Layout.fillWidth: true
            role: "bodyMedium"
            text: "Contacts first, or search by name / @username"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: VelmorTheme.onSurfaceVariant
        }
        VelmorTextField {
            id: to
            objectName: "toField"
            Layout.fillWidth: true
            label: "To"
            leadingIcon: "search"
            placeholderText: "Search or @username"
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            onAccepted: dialog.finish(text)
        }
        PersonPickerController {
            id: picker
            query: to.text
            showSaveAction: true
        }
        PersonPickerList {
            objectName: "newMessagePeople"
            Layout.fillWidth: true
            Layout.fillHeight: true
            controller: picker
            fill: true
            onPicked: (person) => dialog.finish(person.username)
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            objectName: "cancelButton"
            text: "Cancel"
            onClicked: dialog.close()
        }
        VelmorTextButton {
            objectName: "chatButton"
            text: "Chat"
            onClicked: dialog.finish(to.text)
        }
        Item { width: 16 }
    }
}
