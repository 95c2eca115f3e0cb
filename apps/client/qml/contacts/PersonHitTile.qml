import QtQuick
import QtQuick.Templates as T
import Velmor

// One person in a people list: avatar, the label in bold, the subtitle beneath, and with
// `showSaveAction` a trailing button that saves or removes the person.
T.AbstractButton {
    id: tile
    required property string userId
    required property string label
    required property string listSubtitle
    required property bool saved
    property bool showSaveAction: false
    signal toggleSave()
    signal backToList()
    function focusSaveButton() { if (showSaveAction) saveButton.forceActiveFocus(Qt.TabFocusReason) }

    // In a list the list takes the focus (Tab reaches it once; arrows move the current row).
    property bool current: false
    focusPolicy: Qt.NoFocus
    leftPadding: 16
    rightPadding: showSaveAction ? 8 : 16
    implicitWidth: 320
    implicitHeight: 64
    Accessible.name: label
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 10
        color: VelmorTheme.alpha(VelmorTheme.onSurface, tile.down ? 12 : tile.hovered ? 6 : 0)
        VelmorFocusRing { target: tile; cornerRadius: 10; anchors.margins: 0; shown: tile.current || tile.visualFocus }
    }

    contentItem: Item {
        ProfileAvatar {
            id: avatar
            anchors.verticalCenter: parent.verticalCenter
            displayName: tile.label
            userId: tile.userId
            radius: 20
        }
        Column {
            anchors.left: avatar.right
            anchors.leftMargin: 16
            anchors.right: saveButton.visible ? saveButton.left : parent.right
            anchors.rightMargin: saveButton.visible ? 8 : 0
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            VelmorText {
                objectName: "tileLabel"
                width: parent.width
                role: "bodyLarge"
                font.weight: 600
                text: tile.label
                maximumLineCount: 1
            }
            VelmorText {
                objectName: "tileSubtitle"
                width: parent.width
                role: "bodyMedium"
                color: VelmorTheme.onSurfaceVariant
                text: tile.listSubtitle
                maximumLineCount: 1
            }
        }
        VelmorIconButton {
            id: saveButton
            objectName: "saveToggle"
            visible: tile.showSaveAction
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            iconName: tile.saved ? "person" : "person_add"
            filled: tile.saved
            tip: tile.saved ? "Remove contact" : "Save contact"
            focusPolicy: Qt.NoFocus  // reached from the list with the right arrow
            Keys.onLeftPressed: tile.backToList()
            onClicked: tile.toggleSave()
        }
    }
}
