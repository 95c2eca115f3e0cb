import QtQuick
import QtQuick.Layouts
import Velmor

// /settings/delete-account: the person types their username, then the account goes on the service
// and on this device.
Rectangle {
    id: page
    objectName: "deleteAccountPage"
    property string pageName: "DeleteAccountPage"
    property var params: ({})
    readonly property alias controller: deletion
    color: VelmorTheme.surface

    DeleteAccountController {
        id: deletion
        objectName: "deleteAccountController"
    }
    Component.onDestruction: deletion.leave()

    VelmorTopBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Delete account"
        showBack: true
        scrolledUnder: scroll.contentY > 0
        onBack: Shell.router.go("/settings")
    }

    VelmorPageScroll {
        id: scroll
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        VelmorText {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 8
            role: "bodyLarge"
            font.weight: 700
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: "This permanently deletes your Velmor account. It cannot be undone."
        }
        VelmorText {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 12
            role: "bodyMedium"
            color: VelmorTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: "We remove your username, profile, devices, sealed envelopes we store, backups, and memberships. Message text is not on our servers. People you chatted with may still have copies on their devices. Uninstalling the app without this step does not delete the account.\n\nIf you used Google or Apple to sign in, we drop that binding. Type your username below to confirm."
        }
        VelmorTextField {
            id: field
            objectName: "deleteConfirmField"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 20
            label: deletion.fieldLabel
            enabled: deletion.fieldEnabled
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            EnterKey.type: Qt.EnterKeyDone
            text: deletion.typed
            // White space never enters the field: the controller keeps the text without it.
            onTextEdited: {
                const at = cursorPosition
                const before = text.length
                deletion.typed = text
                if (text !== deletion.typed) {
                    text = deletion.typed
                    cursorPosition = Math.max(0, at - (before - text.length))
                }
            }
            Keys.onReturnPressed: deletion.submit()
            Keys.onEnterPressed: deletion.submit()
        }
        VelmorFilledButton {
            id: deleteButton
            objectName: "deleteAccountButton"
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 20
            fillColor: VelmorTheme.error
            labelColor: VelmorTheme.onError
            enabled: deletion.canDelete
            text: deletion.busy ? "" : "Delete my account"
            Accessible.name: "Delete my account"
            onClicked: deletion.submit()
            VelmorCircularProgress {
                objectName: "deleteProgress"
                anchors.centerIn: parent
                visible: deletion.busy
                size: 22
                strokeWidth: 2.5
                color: VelmorTheme.onError
            }
        }
    }
}
