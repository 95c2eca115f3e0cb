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
    // Over the whole window, whichever pane opened it: a body 400 wide, 55 % of the window tall
    // within 320 to 480.
    parent: T.Overlay.overlay
    readonly property real bodyHeight: Math.max(320, Math.min(480, (parent ? parent.height : 600) * 0.55))
    width: Math.min(parent ? parent.width - 48 : 448, 448)

    // The focus goes to the field once the dialog holds it: one given before that is taken back
    // by the opening popup.
    onOpened: {
        picker.start()
        to.forceActiveFocus(Qt.PopupFocusReason)
    }
    onClosed: picker.leave()
    function openFresh() {
        to.text = ""
        open()
    }
    function finish(text) {
        close()
        const answer = text.trim()
        if (answer.length > 0) answered(answer)
    }

    // A layout recomputes its own implicit height, so the fixed body is an item around it: the
    // people list keeps the height the field and the line leave.
    contentItem: Item {
      implicitWidth: 400
      implicitHeight: dialog.bodyHeight
      ColumnLayout {
        anchors.fill: parent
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
            // The label sits where the hint would be until the field has the focus.
            placeholderText: activeFocus ? "Search or @username" : ""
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
