import QtQuick
import QtTest
import Velmor

// The update consent dialog: its text, "Later" and Escape answer no; "Update" installs (here the
// install is refused at once and says so).
TestCase {
    id: testCase
    name: "UpdateConsent"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    Component {
        id: dialogComponent
        UpdateConsentDialog {}
    }
    Component {
        id: rowComponent
        UpdateSettingRow { width: 600 }
    }

    function init() { LockShell.clearMessages() }

    function test_text_and_answers() {
        const dialog = createTemporaryObject(dialogComponent, testCase)
        verify(!dialog.visible)
        LockShell.offerUpdate("1.4.0", "")
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "Update Velmor?")
        compare(findChild(dialog, "updateConsentText").text,
                "Version 1.4.0 is ready. Velmor will close, install, then reopen.")
        keyClick(Qt.Key_Escape)
        tryCompare(Updates.controller, "dialogOpen", false)
        compare(LockShell.messages(), [])

        LockShell.offerUpdate("1.5.0", "Faster sync.")
        tryCompare(dialog, "opened", true)
        compare(findChild(dialog, "updateConsentText").text, "Faster sync.")
        mouseClick(findChild(dialog, "updateLaterButton"))
        tryCompare(Updates.controller, "dialogOpen", false)
        compare(LockShell.messages(), [])

        LockShell.offerUpdate("1.6.0", "")
        tryCompare(dialog, "opened", true)
        mouseClick(findChild(dialog, "updateNowButton"))
        tryVerify(() => JSON.stringify(LockShell.messages()) === JSON.stringify(["Downloading update…", "Couldn’t install the update. Try again later."]), 5000, JSON.stringify(LockShell.messages()))
        verify(!dialog.visible)
    }

    function test_row_text() {
        const row = createTemporaryObject(rowComponent, testCase)
        compare(row.title, "Check for updates")
        compare(row.subtitle, "Install the latest Velmor without leaving the app")
        verify(row.enabled)
    }
}
