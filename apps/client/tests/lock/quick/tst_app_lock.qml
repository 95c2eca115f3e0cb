import QtQuick
import QtQuick.Controls as T
import QtTest
import Velmor

// The lock screen over a page with a focused field and an open dialog: while locked nothing
// beneath is reached by keys or clicks; the password dialog opens by itself and takes the keys.
TestCase {
    id: testCase
    name: "AppLock"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    Component {
        id: pageComponent
        Item {
            anchors.fill: parent
            property alias field: field
            T.TextField {
                id: field
                objectName: "fieldBeneath"
                x: 40
                y: 40
                width: 300
                focus: true
            }
        }
    }
    Component {
        id: gateComponent
        AppLockGate {}
    }
    Component {
        id: dialogComponent
        VelmorDialog {
            id: dialog
            property int presses: 0
            title: "Beneath"
            width: 400
            height: 240
            contentItem: Rectangle {
                objectName: "dialogTarget"
                color: "red"
                TapHandler { onTapped: dialog.presses++ }
            }
        }
    }
    Component {
        id: rowComponent
        AppLockSettingRow { width: 600 }
    }

    function init() {
        LockShell.setSignedIn(false)
        LockShell.reload("0")
        tryCompare(AppLock.controller, "locked", false)
        LockShell.clearMessages()
    }

    function typeText(text) {
        for (let i = 0; i < text.length; ++i) keyClick(text[i])
    }

    function test_signed_out_the_lock_never_shows() {
        const gate = createTemporaryObject(gateComponent, testCase)
        LockShell.reload("1")
        tryCompare(AppLock.controller, "locked", true)
        verify(!gate.visible)
        compare(AppLock.prompt.open, false)
    }

    function test_locked_nothing_beneath_is_reached() {
        const page = createTemporaryObject(pageComponent, testCase)
        const gate = createTemporaryObject(gateComponent, testCase)
        const dialog = createTemporaryObject(dialogComponent, testCase)
        dialog.open()
        tryCompare(dialog, "opened", true)
        page.field.forceActiveFocus()
        LockShell.setSignedIn(true)
        LockShell.reload("1")
        tryCompare(gate, "visible", true)
        // Becoming locked opens the password dialog at once.
        tryCompare(AppLock.prompt, "open", true)
        compare(AppLock.prompt.reason, "Unlock Velmor")
        const password = findChild(gate.contentItem, "lockPasswordField")
        tryCompare(password, "activeFocus", true)

        // Keys go to the lock, never to the field beneath; clicks never reach the dialog beneath.
        typeText("abc")
        compare(page.field.text, "")
        compare(password.text, "abc")
        const target = findChild(dialog, "dialogTarget")
        const c = target.mapToItem(testCase, 10, 10)
        mouseClick(testCase, c.x, c.y)
        compare(dialog.presses, 0)
        // The field beneath cannot take the focus back while the lock covers.
        page.field.forceActiveFocus()
        typeText("x")
        compare(page.field.text, "")

        // Escape closes only the password dialog; the lock stays, with its button.
        keyClick(Qt.Key_Escape)
        tryCompare(AppLock.prompt, "open", false)
        verify(dialog.opened)
        verify(gate.visible)
        const unlock = findChild(gate.contentItem, "lockUnlockButton")
        compare(unlock.text, "Unlock")
        // The full width of the page inside its 32 of spacing.
        verify(gate.contentItem.width > 800)
        compare(unlock.width, gate.contentItem.width - 64)
        tryCompare(unlock, "activeFocus", true)
        typeText("zz")
        keyClick(Qt.Key_Escape)
        compare(page.field.text, "")
        verify(dialog.opened)

        // A wrong password says so and keeps the dialog; the right one opens the application.
        mouseClick(unlock)
        tryCompare(AppLock.prompt, "open", true)
        compare(unlock.text, "Waiting…")
        verify(!unlock.enabled)
        tryCompare(password, "activeFocus", true)
        compare(password.text, "", "nothing typed earlier is kept")
        typeText("wrong")
        keyClick(Qt.Key_Return)
        compare(password.text, "", "the field is cleared as soon as the password is handed over")
        tryCompare(AppLock.prompt, "refused", true)
        verify(findChild(gate.contentItem, "lockPasswordRefused").visible)
        verify(gate.visible)
        typeText("right one")
        keyClick(Qt.Key_Return)
        tryCompare(gate, "visible", false)
        compare(AppLock.controller.locked, false)

        // Unlocked: the page beneath works again.
        mouseClick(testCase, c.x, c.y)
        compare(dialog.presses, 1)
        dialog.close()
        page.field.forceActiveFocus()
        typeText("ok")
        compare(page.field.text, "ok")
    }

    function test_no_copy_of_the_password_outlives_the_check() {
        if (!LockShell.memoryScannable()) skip("a sanitizer build's memory cannot be scanned")
        const gate = createTemporaryObject(gateComponent, testCase)
        LockShell.setSignedIn(true)
        LockShell.reload("1")
        tryCompare(AppLock.prompt, "open", true)
        const password = findChild(gate.contentItem, "lockPasswordField")
        tryCompare(password, "activeFocus", true)
        // Typed from C++, one key at a time: a literal here would itself lie in the test's memory.
        LockShell.typeSecret(password)
        verify(LockShell.memoryHoldsSecret(), "the search finds the typed password")
        keyClick(Qt.Key_Return)
        tryCompare(gate, "visible", false)
        compare(AppLock.controller.locked, false)
        gc()
        wait(0)
        verify(!LockShell.memoryHoldsSecret(), "a copy of the password stayed in memory after the unlock")
    }

    function test_hiding_the_window_locks_again() {
        const gate = createTemporaryObject(gateComponent, testCase)
        LockShell.setSignedIn(true)
        LockShell.reload("1")
        tryCompare(AppLock.prompt, "open", true)
        AppLock.prompt.cancel()
        tryCompare(AppLock.controller, "busy", false)
        verify(gate.visible)
        AppLock.prompt.cancel()
        LockShell.setSignedIn(false)
        tryCompare(gate, "visible", false)
        // Signing in while locked opens the prompt as the session arrives.
        LockShell.setSignedIn(true)
        tryCompare(gate, "visible", true)
        tryCompare(AppLock.prompt, "open", true)
        AppLock.prompt.submit("right one")
        tryCompare(gate, "visible", false)
    }

    function test_settings_row_turns_the_lock_on_only_after_the_password() {
        LockShell.setSignedIn(true)
        const gate = createTemporaryObject(gateComponent, testCase)
        const row = createTemporaryObject(rowComponent, testCase)
        verify(row.visible)
        compare(row.subtitle, "Require Face ID, Touch ID, or biometrics when opening Velmor")
        const toggle = findChild(row, "appLockSwitch")
        verify(!toggle.checked)
        row.forceActiveFocus()
        keyClick(Qt.Key_Space)
        tryCompare(AppLock.prompt, "open", true)
        compare(AppLock.prompt.reason, "Turn on Face ID lock for Velmor")
        AppLock.prompt.cancel()
        tryVerify(() => JSON.stringify(LockShell.messages()) === JSON.stringify(["Could not enable Face ID lock"]), 5000, JSON.stringify(LockShell.messages()))
        verify(!toggle.checked)
        compare(LockShell.stored(), "0")

        mouseClick(row)
        tryCompare(AppLock.prompt, "open", true)
        AppLock.prompt.submit("right one")
        tryCompare(toggle, "checked", true)
        compare(LockShell.stored(), "1")
        verify(!gate.visible, "turning the lock on leaves the application open")

        LockShell.clearMessages()
        mouseClick(toggle)
        tryCompare(toggle, "checked", false)
        compare(AppLock.prompt.open, false, "turning it off asks nothing")
        compare(LockShell.stored(), "0")
        compare(LockShell.messages(), [])

        LockShell.setSignedIn(false)
        verify(!row.visible)
    }
}
