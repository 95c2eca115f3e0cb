import QtQuick
import QtQuick.Layouts
import Velmor

// The header in select mode: cancel, the count, and edit, undo send and delete for the selection.
Rectangle {
    id: bar
    objectName: "selectionBar"
    property MessageActionsController actions: null
    property MessageMenu menus: null
    implicitHeight: 64
    color: VelmorTheme.surfaceContainer
    z: 6

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 8
        spacing: 4
        VelmorIconButton {
            objectName: "selectionCancel"
            iconName: "close"
            tip: "Cancel"
            onClicked: bar.actions.exitSelect()
        }
        VelmorText {
            objectName: "selectionTitle"
            Layout.fillWidth: true
            leftPadding: 4
            role: "titleLarge"
            text: bar.actions ? bar.actions.selectionTitle : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
        }
        VelmorIconButton {
            objectName: "selectionEdit"
            visible: bar.actions !== null && bar.actions.canEditSelection
            iconName: "edit"
            tip: "Edit"
            onClicked: bar.actions.choose(bar.actions.selectedIds[0], "edit")
        }
        VelmorIconButton {
            objectName: "selectionUnsend"
            visible: bar.actions !== null && bar.actions.canUnsendSelection
            iconName: "undo"
            tip: "Undo send"
            onClicked: bar.menus.confirmUnsend(bar.actions.selectedIds)
        }
        VelmorIconButton {
            objectName: "selectionDelete"
            enabled: bar.actions !== null && bar.actions.selectedIds.length > 0
            iconName: "delete"
            tip: "Delete from this device"
            onClicked: bar.menus.confirmHide(bar.actions.selectedIds)
        }
    }
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: VelmorTheme.alpha(VelmorTheme.outline, 25) }
}
