import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmor

// The lock screen: an opaque page in the surface colour with the brand mark, one line and the
// Unlock button across the page's width inside its 32 of spacing; the password dialog on top of it while a verification asks for the password.
FocusScope {
    id: scrim
    objectName: "lockScrim"
    property var gate: null
    property var prompt: null
    readonly property bool asking: prompt !== null && prompt.open
    // The device cannot verify the person: the lock says why and offers signing out instead.
    readonly property bool cannotCheck: gate !== null && gate.cannotCheck

    // Whether `item` is one of the lock's own.
    function holds(item) {
        for (let p = item; p; p = p.parent) if (p === scrim) return true
        return false
    }
    function takeFocus() {
        if (asking) dialog.takeFocus()
        else if (cannotCheck) signOutButton.forceActiveFocus(Qt.OtherFocusReason)
        else unlockButton.forceActiveFocus(Qt.OtherFocusReason)
    }
    onAskingChanged: Qt.callLater(takeFocus)
    onCannotCheckChanged: Qt.callLater(takeFocus)

    // No key reaches anything beneath, whatever has the focus inside.
    Keys.onPressed: (event) => { event.accepted = true }
    Keys.onReleased: (event) => { event.accepted = true }
    Keys.onShortcutOverride: (event) => { event.accepted = true }

    Rectangle {
        anchors.fill: parent
        color: VelmorTheme.surface
    }
    // Clicks, wheels and hovers stop here.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 32
        visible: !(scrim.gate && scrim.gate.loading)

        Item { Layout.fillHeight: true }
        VelmorBrandMark {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            Layout.fillWidth: true
            compact: true
            tagline: scrim.cannotCheck
                     ? "This device can’t check that it’s you right now, so Velmor can’t be unlocked. Signing out removes Velmor’s messages and keys from this device."
                     : "Unlock with Face ID or your device lock."
        }
        Item { Layout.fillHeight: true }
        VelmorFilledButton {
            id: signOutButton
            objectName: "lockSignOutButton"
            visible: scrim.cannotCheck
            Layout.fillWidth: true
            text: "Sign out"
            onClicked: if (scrim.gate) scrim.gate.signOut()
            Keys.onSpacePressed: clicked()
        }
        VelmorFilledButton {
            id: unlockButton
            objectName: "lockUnlockButton"
            visible: !scrim.cannotCheck
            Layout.fillWidth: true
            readonly property bool busy: scrim.gate !== null && scrim.gate.busy
            enabled: !busy
            focus: true
            text: busy ? "Waiting…" : "Unlock"
            onClicked: if (scrim.gate) scrim.gate.unlock()
            Keys.onSpacePressed: clicked()
            contentItem: RowLayout {
                spacing: 8
                Item { Layout.fillWidth: true }
                VelmorCircularProgress {
                    visible: unlockButton.busy
                    size: 18
                    strokeWidth: 2
                    color: VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                }
                VelmorIcon {
                    visible: !unlockButton.busy
                    name: "face"
                    size: 20
                    color: VelmorTheme.onPrimary
                }
                Text {
                    text: unlockButton.text
                    textFormat: Text.PlainText
                    font: unlockButton.font
                    color: unlockButton.enabled ? VelmorTheme.onPrimary : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                }
                Item { Layout.fillWidth: true }
            }
        }
    }

    // While the switch is still being read: the covering page and a small ring.
    VelmorCircularProgress {
        anchors.centerIn: parent
        visible: scrim.gate !== null && scrim.gate.loading
        size: 28
        strokeWidth: 3
    }

    Rectangle {
        anchors.fill: parent
        visible: scrim.asking
        color: VelmorTheme.alpha(VelmorTheme.scrim, 40)
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }
    }
    LockPasswordDialog {
        id: dialog
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: scrim.asking
        prompt: scrim.prompt
    }
}
