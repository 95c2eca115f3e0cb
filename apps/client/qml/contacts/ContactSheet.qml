import QtQuick
import QtQuick.Layouts
import Velmor

// One contact: who they are, the private nickname and note, "Message", copy, and removal. Reads
// the contact afresh on every change; says so when it was removed elsewhere.
VelmorBottomSheet {
    id: sheet
    objectName: "contactSheet"
    required property string userId
    required property ContactsScreenController screen
    // The sheet grows with its content after opening; held to its content height here, since the
    // popup otherwise keeps the height that fitted when it opened.
    height: implicitHeight

    onClosed: {
        contact.leave()
        destroy()
    }

    ContactSheetController {
        id: contact
        userId: sheet.userId
        screen: sheet.screen
        onCloseRequested: sheet.close()
    }

    Component {
        id: nicknamePrompt
        VelmorTextPrompt {
            title: "Nickname"
            label: "Name on this device"
            hint: contact.publicName
            initial: contact.nickname
            confirmLabel: "Save"
            maxLength: 40
            // Words capitalised.
            capitalization: Qt.ImhPreferUppercase
            onFinished: (result) => { if (result !== null) contact.saveNickname(result) }
        }
    }
    Component {
        id: notePrompt
        VelmorTextPrompt {
            title: "Note"
            label: "Private reminder"
            hint: "Only you can see this"
            initial: contact.note
            confirmLabel: "Save"
            maxLength: 120
            maxLines: 3
            // Sentence capitalisation: the input method's own, with no hint that turns it off.
            capitalization: Qt.ImhNone
            onFinished: (result) => { if (result !== null) contact.saveNote(result) }
        }
    }
    Component {
        id: removeDialog
        ConfirmRemoveContactDialog {
            username: contact.username
            onAnswered: (remove) => { if (remove) contact.remove() }
        }
    }

    // Scrolls when the content is taller than the sheet may be (nine tenths of the window).
    Flickable {
        id: scroller
        objectName: "sheetScroller"
        width: parent.width
        height: Math.min(content.height, (sheet.parent ? sheet.parent.height * 0.9 : 600) - sheet.topPadding - sheet.bottomPadding)
        contentHeight: content.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

    Column {
        id: content
        width: scroller.width
        spacing: 0

        VelmorText {
            objectName: "removedText"
            visible: contact.removed
            x: 24
            width: parent.width - 48
            topPadding: 24
            bottomPadding: 24
            horizontalAlignment: Text.AlignHCenter
            role: "bodyLarge"
            wrapMode: Text.Wrap
            text: "This contact was removed."
        }

        Column {
            visible: !contact.removed
            width: parent.width
            spacing: 0

            ProfileAvatar {
                anchors.horizontalCenter: parent.horizontalCenter
                displayName: contact.label
                userId: contact.userId
                radius: 36
            }
            Item { width: 1; height: 12 }
            VelmorText {
                objectName: "sheetLabel"
                x: 24
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                role: "titleLarge"
                text: contact.label
            }
            VelmorText {
                objectName: "sheetUsername"
                x: 24
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                role: "bodyMedium"
                color: VelmorTheme.onSurfaceVariant
                text: "@" + contact.username
            }
            VelmorText {
                objectName: "sheetDisplayName"
                visible: contact.showDisplayName
                x: 24
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                role: "bodySmall"
                opacity: 0.8
                text: contact.displayName
            }
            Item { width: 1; height: 20 }
            VelmorGroupCard {
                width: parent.width
                height: fields.height
                Column {
                    id: fields
                    width: parent.width
                    VelmorListTile {
                        objectName: "nicknameRow"
                        width: parent.width
                        leadingIcon: "badge"
                        title: "Nickname"
                        subtitle: contact.nickname.length > 0 ? contact.nickname : "Add a name only you see"
                        trailingIcon: "edit"
                        onClicked: sheet.editNickname()
                    }
                    VelmorDivider { width: parent.width }
                    VelmorListTile {
                        objectName: "noteRow"
                        width: parent.width
                        leadingIcon: "notes"
                        title: "Note"
                        subtitle: contact.note.length > 0 ? contact.note : "Optional · stays on this device"
                        subtitleLines: 2
                        trailingIcon: "edit"
                        onClicked: sheet.editNote()
                    }
                }
            }
            Item { width: 1; height: 20 }
            Item {
                x: 24
                width: parent.width - 48
                height: messageButton.implicitHeight
                VelmorFilledButton {
                    id: messageButton
                    objectName: "messageButton"
                    anchors.left: parent.left
                    anchors.right: copyButton.left
                    anchors.rightMargin: 12
                    text: "Message"
                    onClicked: contact.message()
                }
                VelmorIconButton {
                    id: copyButton
                    objectName: "copyButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "content_copy"
                    tip: "Copy @username"
                    onClicked: contact.copyUsername()
                }
            }
            Item { width: 1; height: 8 }
            VelmorTextButton {
                objectName: "removeButton"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Remove contact"
                textColor: VelmorTheme.error
                onClicked: sheet.confirmRemove()
            }
        }
        Item { width: 1; height: 20 }
    }
    }

    property var lastPopup: null  // the prompt or confirmation opened last
    function editNickname() { lastPopup = nicknamePrompt.createObject(sheet.parent); lastPopup.open() }
    function editNote() { lastPopup = notePrompt.createObject(sheet.parent); lastPopup.open() }
    function confirmRemove() { lastPopup = removeDialog.createObject(sheet.parent); lastPopup.open() }
}
