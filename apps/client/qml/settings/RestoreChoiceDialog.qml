import QtQuick
import QtQuick.Controls as T
import Velmor

// "Restore backup": one row per ready backup; choosing one closes the dialog with its id, and
// dismissing it chooses nothing.
VelmorDialog {
    id: dialog
    objectName: "restoreChoiceDialog"
    property var choices: []
    signal chosen(string backupId)

    title: "Restore backup"
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    onOpened: if (list.count > 0) list.itemAt(0).forceActiveFocus()
    onClosed: destroy()

    contentItem: Column {
        Repeater {
            id: list
            model: dialog.choices
            VelmorListTile {
                required property var modelData
                required property int index
                objectName: "restoreChoice" + index
                width: parent ? parent.width : 0
                leadingIcon: "backup"
                title: modelData.label
                onClicked: {
                    const id = modelData.id
                    dialog.close()
                    dialog.chosen(id)
                }
            }
        }
    }
}
