import QtQuick
import Velmor

// The photo sheet: choose (or change) the photo, and remove it when there is one.
VelmorBottomSheet {
    id: sheet
    objectName: "photoSheet"
    property var controller: null
    property bool hasPhoto: false
    height: rows.implicitHeight + topPadding + bottomPadding
    onOpened: chooseRow.forceActiveFocus()
    onClosed: destroy()

    Column {
        id: rows
        width: parent ? parent.width : 0
        VelmorListTile {
            id: chooseRow
            objectName: "choosePhoto"
            width: parent.width
            leadingIcon: "photo_library"
            title: sheet.hasPhoto ? "Change photo" : "Choose photo"
            onClicked: {
                const c = sheet.controller
                sheet.close()
                c.choosePhoto()
            }
        }
        VelmorListTile {
            objectName: "removePhoto"
            visible: sheet.hasPhoto
            width: parent.width
            leadingIcon: "delete"
            destructive: true
            title: "Remove photo"
            onClicked: {
                const c = sheet.controller
                sheet.close()
                c.removePhoto()
            }
        }
    }
}
