import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// Chooses one person: the search field over the people list. `chosen` carries the person;
// "Cancel", Escape or a tap outside close it with nothing.
VelmorDialog {
    id: dialog
    objectName: "personPickerDialog"
    property var excludeUsernames: []
    property var excludeUserIds: []
    property bool showSaveAction: true
    signal chosen(var person)

    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width - 48 : 448, 448)
    onOpened: search.forceActiveFocus()
    onClosed: {
        picker.leave()
        destroy()
    }

    PersonPickerController {
        id: picker
        query: search.text
        excludeUsernames: dialog.excludeUsernames
        excludeUserIds: dialog.excludeUserIds
        showSaveAction: dialog.showSaveAction
    }

    contentItem: Item {
        implicitWidth: 400
        // 55 % of the window's height, at most 480.
        implicitHeight: Math.min((T.Overlay.overlay ? T.Overlay.overlay.height : 720) * 0.55, 480)
      ColumnLayout {
        anchors.fill: parent
        spacing: 8
        VelmorSearchField {
            id: search
            objectName: "pickerSearch"
            Layout.fillWidth: true
            hint: "Search by name or @username"
            onCleared: text = ""
        }
        PersonPickerList {
            objectName: "pickerList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            controller: picker
            maxListHeight: 220
            fill: true
            onPicked: (person) => {
                dialog.chosen(person)
                dialog.close()
            }
        }
      }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        VelmorTextButton {
            objectName: "pickerCancel"
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            text: "Cancel"
            onClicked: dialog.close()
        }
    }
}
