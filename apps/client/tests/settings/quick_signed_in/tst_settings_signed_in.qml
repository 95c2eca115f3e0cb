import QtQuick
import QtTest
import Velmor

// The settings screens of a signed-in device on the local service: the rows only an account has,
// the display-name hook, the link sheet with its QR code, and the deletion page's field and Enter.
TestCase {
    id: testCase
    name: "SettingsSignedIn"
    width: 800
    height: 720
    when: windowShown
    visible: true

    Component {
        id: settingsComponent
        SettingsPage { width: 800; height: 720 }
    }
    Component {
        id: deleteComponent
        DeleteAccountPage { width: 800; height: 720 }
    }
    SignalSpy { id: dialogSpy; signalName: "displayNameDialogRequested" }

    function findByName(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children
        for (let i = 0; i < kids.length; ++i) {
            const found = findByName(kids[i], name)
            if (found) return found
        }
        return null
    }

    function test_a_signed_in_rows_the_name_hook_and_the_link_sheet() {
        const page = createTemporaryObject(settingsComponent, testCase)
        for (const name of ["profileHeader", "profilePhotoRow", "usernameRow", "encryptionIdRow", "pushRow",
                            "linkDeviceRow", "deleteAccountRow", "exportBackupRow", "restoreBackupRow", "signOutRow",
                            "appLockSlot"])
            verify(findByName(page, name).visible, name)
        const header = findByName(page, "profileHeader")
        compare(header.title, Fixture.displayName())
        compare(header.subtitle, "@" + Fixture.username())
        dialogSpy.target = page
        dialogSpy.clear()
        header.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(dialogSpy.count, 1)
        compare(dialogSpy.signalArguments[0][0], Fixture.displayName())
        // The header opens the display-name dialog with the current name.
        const names = findByName(page, "displayNameDialog")
        tryVerify(() => names.lastPrompt !== null && names.lastPrompt.opened)
        names.lastPrompt.close()
        tryVerify(() => !names.lastPrompt.visible)
        // The lock and update rows sit in their sections.
        verify(findByName(findByName(page, "appLockSlot"), "appLockSettingRow"))
        verify(findByName(findByName(page, "updatesSlot"), "updateSettingRow").visible)

        findByName(page, "linkDeviceRow").clicked()
        tryVerify(() => page.lastPopup !== null && page.lastPopup.objectName === "linkDeviceSheet", 10000)
        const sheet = page.lastPopup
        tryVerify(() => sheet.opened)
        const qr = findByName(sheet.contentItem, "linkQr")
        verify(qr.valid)
        verify(qr.text.indexOf("velmor:link:") === 0)
        compare(qr.text, page.controller.linkPayload)
        compare(findByName(sheet.contentItem, "linkPayloadText").text, qr.text)
        keyClick(Qt.Key_Return)  // the copy button has the focus
        compare(Fixture.copied()[Fixture.copied().length - 1], qr.text)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !sheet.opened)
    }

    function test_b_deletion_field_and_enter() {
        const page = createTemporaryObject(deleteComponent, testCase)
        const field = findByName(page, "deleteConfirmField")
        const button = findByName(page, "deleteAccountButton")
        tryVerify(() => field.enabled)
        compare(field.label, "Type @" + Fixture.username() + " to confirm")
        field.forceActiveFocus()
        const name = Fixture.username()
        keyClick(Qt.Key_At, Qt.ShiftModifier)
        for (let i = 0; i < name.length; ++i) {
            keyClick(name[i])
            if (i === 2) keyClick(Qt.Key_Space)  // never taken into the field
            if (i === name.length - 2) {
                compare(field.text, "@" + name.slice(0, i + 1))
                verify(!button.enabled)
                keyClick(Qt.Key_Return)  // no match yet: nothing happens
                verify(Fixture.signedIn())
                verify(!page.controller.busy)
            }
        }
        compare(field.text, "@" + name)
        verify(button.enabled)

        // The service fails: the sentence shows and nothing local goes.
        Fixture.failNextDeletion()
        keyClick(Qt.Key_Return)
        tryVerify(() => !page.controller.busy && Fixture.messages().length > 0, 10000)
        verify(Fixture.signedIn())
        compare(Fixture.messageRows(), 1)
        compare(field.text, "@" + name)

        // Accepted: the account goes and the page leads to sign-in.
        button.clicked()
        tryVerify(() => !Fixture.signedIn(), 10000)
        compare(Fixture.messageRows(), 0)
        tryCompare(Shell.router, "path", "/auth")
    }
}
