import QtQuick
import QtTest
import Velmor

// A nearby chat whose peer's number was not compared: opening it shows the first-meeting sheet,
// which takes the keyboard; cancelling leaves a line instead of the composer that opens it again.
TestCase {
    id: testCase
    name: "NearbyFirstMeetingOnTheConversation"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    Component {
        id: appComponent
        VelmorApp { }
    }

    function initTestCase() {
        TestShell.provideScreens()
        TestShell.addConversation("nearby:u-me:u-mira", "dm", "Mira", "u-mira", "mira", 30)
        TestShell.addConversation("fm-cloud", "dm", "Mira", "u-mira", "mira", 40)
    }

    function openConversation(id) {
        TestShell.setSession(2)
        Shell.router.go("/chats/" + id)
        const app = createTemporaryObject(appComponent, testCase, { width: 1280, height: 720 })
        verify(app)
        waitForRendering(app)
        tryVerify(() => findChild(app, "conversationPage") !== null)
        const page = findChild(app, "conversationPage")
        tryVerify(() => page.controller.conversationId === id && page.controller.exists)
        return page
    }

    function test_theSheetOpensOnTheConversationAndTakesTheKeyboard() {
        const page = openConversation("nearby:u-me:u-mira")
        const sheet = page.firstMeetingSheet
        tryVerify(() => sheet.opened)
        const match = findChild(sheet.contentItem, "nearbyNumbersMatch")
        tryVerify(() => match.activeFocus)
        verify(findChild(sheet.contentItem, "nearbyNoNumber").visible)
        verify(page.controller.sendBlocked)

        // Cancel: no composer, a line saying so, and its button asks again.
        keyClick(Qt.Key_Tab)
        const cancel = findChild(sheet.contentItem, "nearbyCancel")
        tryVerify(() => cancel.activeFocus)
        keyClick(Qt.Key_Space)
        tryVerify(() => !sheet.visible)
        const notice = findChild(page, "notComparedNotice")
        tryVerify(() => notice.visible)
        verify(page.controller.sendBlocked)
        const again = findChild(notice, "compareNumbers")
        mouseClick(again)
        tryVerify(() => sheet.opened)
        tryVerify(() => match.activeFocus)
    }

    function test_aCloudChatShowsNoSheet() {
        const page = openConversation("fm-cloud")
        tryVerify(() => page.controller.composer !== null)
        verify(!page.firstMeetingSheet.visible)
        verify(!page.controller.sendBlocked)
        verify(!findChild(page, "notComparedNotice").visible)
    }
}
