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
                title: modelData.label
                // Two backups of one minute differ only at the end of their labels: each is shown
                // whole, wrapping, never cut short.
                contentItem: Item {
                    implicitHeight: Math.max(label.implicitHeight + 20, 24)
                    VelmorIcon {
                        id: icon
                        anchors.verticalCenter: parent.verticalCenter
                        name: "backup"
                        size: 24
                        color: VelmorTheme.onSurfaceVariant
                    }
                    VelmorText {
                        id: label
                        objectName: "title"
                        anchors.left: icon.right
                        anchors.leftMargin: 16
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        role: "bodyLarge"
                        text: modelData.label
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: VelmorTheme.onSurface
                    }
                }
                onClicked: {
                    const id = modelData.id
                    dialog.close()
                    dialog.chosen(id)
                }
            }
        }
    }
}
