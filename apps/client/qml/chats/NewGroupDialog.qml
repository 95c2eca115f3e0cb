import QtQuick
import QtQuick.Controls as T
import QtQuick.Layouts
import Velmor

// "New group" / "New channel": a name and at least one member.
VelmorDialog {
    id: dialog
    objectName: "newGroupDialog"
    title: draft.dialogTitle
    signal answered(NewGroupDraft draft, string name)
    width: Math.min(parent ? parent.width - 48 : 448, 448)

    NewGroupDraft { id: draft }

    onOpened: picker.start()
    onClosed: picker.leave()
    function openFor(channel) {
        draft.channel = channel
        draft.reset()
        nameField.text = ""
        memberField.text = ""
        open()
        nameField.forceActiveFocus()
    }
    function addMember() {
        if (draft.addMember(memberField.text)) memberField.text = ""
    }
    function submit() {
        if (draft.trySubmit(nameField.text)) {
            close()
            answered(draft, nameField.text)
        }
    }

    contentItem: T.ScrollView {
        implicitHeight: Math.min(column.implicitHeight, 480)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12
            VelmorTextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                label: draft.nameLabel
                placeholderText: draft.nameHint
                onAccepted: memberField.forceActiveFocus()
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                VelmorTextField {
                    id: memberField
                    objectName: "memberField"
                    Layout.fillWidth: true
                    label: draft.memberLabel
                    leadingIcon: "search"
                    placeholderText: "Contacts or search @username"
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    onAccepted: dialog.addMember()
                }
                VelmorIconButton {
                    objectName: "addMemberButton"
                    iconName: "person_add"
                    tip: "Add"
                    onClicked: dialog.addMember()
                }
            }
            PersonPickerController {
                id: picker
                query: memberField.text
                showSaveAction: true
                excludeUsernames: draft.members
            }
            PersonPickerList {
                objectName: "groupPeople"
                Layout.fillWidth: true
                controller: picker
                maxListHeight: 160
                onPicked: (person) => { if (draft.addMember(person.username)) memberField.text = "" }
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: draft.members
                    VelmorInputChip {
                        required property string modelData
                        objectName: "memberChip_" + modelData
                        text: "@" + modelData
                        onRemoved: draft.removeMember(modelData)
                    }
                }
            }
            VelmorText {
                Layout.fillWidth: true
                role: "bodySmall"
                text: draft.note
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: VelmorTheme.onSurfaceVariant
            }
            VelmorText {
                objectName: "groupError"
                Layout.fillWidth: true
                visible: draft.errorText.length > 0
                role: "bodySmall"
                text: draft.errorText
                textFormat: Text.PlainText
                color: VelmorTheme.error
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
            objectName: "createButton"
            text: "Create"
            onClicked: dialog.submit()
        }
        Item { width: 16 }
    }
}
