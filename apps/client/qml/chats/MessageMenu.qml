import QtQuick
import Velmor

// The message menu of the conversation screen and what its entries lead to: the edit prompt and
// the confirmations of unsending and deleting from this device. Without a point the menu is a
// bottom sheet with subtitles; at a point (a secondary click) a pop-up of titles.
Item {
    id: menus
    property MessageActionsController actions: null
    property string messageId: ""
    property var entries: []
    // The last dialog or prompt opened, for tests.
    property var lastPopup: null
    readonly property alias sheet: sheet
    readonly property alias popup: popup

    function openFor(id, item, x, y) {
        if (!actions) return
        messageId = id
        entries = actions.menuFor(id)
        if (entries.length === 0) return
        if (item) popup.openAt(item, x, y)
        else sheet.open()
    }

    function pick(value) {
        const id = messageId
        sheet.close()
        popup.close()
        if (!actions) return
        if (value === "copy") Shell.services.copyText(actions.choose(id, value))
        else actions.choose(id, value)
    }

    function confirmUnsend(ids) {
        if (ids.length === 0) return
        lastPopup = confirmComponent.createObject(menus, {
            title: actions.unsendTitle(ids.length),
            text: "Everyone in this chat will see that the message was unsent.",
            yesLabel: "Undo send"
        })
        lastPopup.answered.connect((yes) => { if (yes && menus.actions) menus.actions.unsend(ids) })
        lastPopup.open()
    }

    function confirmHide(ids) {
        if (ids.length === 0) return
        lastPopup = confirmComponent.createObject(menus, {
            title: actions.hideTitle(ids.length),
            text: "They’ll stay in the conversation for everyone else.",
            yesLabel: "Delete"
        })
        lastPopup.answered.connect((yes) => { if (yes && menus.actions) menus.actions.hide(ids) })
        lastPopup.open()
    }

    function editMessage(id, initial) {
        lastPopup = editComponent.createObject(menus, { messageId: id, initial: initial })
        lastPopup.open()
    }

    Connections {
        target: menus.actions
        function onEditRequested(id, initial) { menus.editMessage(id, initial) }
        function onUnsendRequested(ids) { menus.confirmUnsend(ids) }
        function onHideRequested(ids) { menus.confirmHide(ids) }
        function onFailed(sentence) { Shell.services.showMessage(sentence) }
    }

    Component {
        id: confirmComponent
        ConfirmMessagesDialog {}
    }
    Component {
        id: editComponent
        VelmorTextPrompt {
            property string messageId: ""
            objectName: "editPrompt"
            title: "Edit message"
            confirmLabel: "Save"
            maxLines: 6
            maxLength: 4000
            onFinished: (result) => {
                if (result !== null && menus.actions) menus.actions.saveEdit(messageId, initial, result)
            }
        }
    }

    VelmorBottomSheet {
        id: sheet
        objectName: "messageMenuSheet"
        // Its rows change with each message: the height follows them.
        height: implicitHeight
        Column {
            width: parent ? parent.width : 0
            Repeater {
                model: menus.entries
                delegate: VelmorListTile {
                    required property var modelData
                    required property int index
                    objectName: "messageMenu_" + modelData.value
                    width: sheet.width
                    leadingIcon: modelData.icon
                    title: modelData.title
                    subtitle: modelData.subtitle
                    focus: index === 0
                    onClicked: menus.pick(modelData.value)
                }
            }
        }
    }

    VelmorMenu {
        id: popup
        objectName: "messageMenuPopup"
        Instantiator {
            model: menus.entries
            delegate: VelmorMenuItem {
                required property var modelData
                objectName: "messageMenuItem_" + modelData.value
                text: modelData.title
                onTriggered: menus.pick(modelData.value)
            }
            onObjectAdded: (index, object) => popup.insertItem(index, object)
            onObjectRemoved: (index, object) => popup.removeItem(object)
        }
    }
}
