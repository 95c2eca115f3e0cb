import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "ConversationHeader"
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
        TestShell.addConversation("h-dm", "dm", "", "u-maya", "maya", 30)
        TestShell.addConversation("h-group", "group", "Climbing", "", "", 20)
        TestShell.addConversation("h-channel", "channel", "News", "", "", 10)
    }

    function openConversation(id, w) {
        TestShell.setSession(2)
        Shell.router.go("/chats/" + id)
        const app = createTemporaryObject(appComponent, testCase, { width: w, height: 720 })
        verify(app)
        waitForRendering(app)
        const header = findChild(app, "conversationTopBar")
        verify(header)
        tryVerify(() => header.controller && header.controller.title !== "Chat")
        // The page comes in with a transition, which takes no input.
        const stack = findChild(app, "chatsStack")
        tryVerify(() => !stack.busy)
        return { app: app, header: header }
    }

    function menuTexts(menu) {
        const texts = []
        for (let i = 0; i < menu.count; i++) texts.push(menu.itemAt(i).text)
        return texts
    }

    function openMenu(header) {
        const menu = findChild(header, "headerMenu")
        tryVerify(() => !menu.visible)
        mouseClick(findChild(header, "moreButton"))
        tryVerify(() => menu.opened, 5000, "the menu opens")
        return menu
    }

    function test_titlesAndStatusLines_data() {
        return [
            { tag: "one-to-one", id: "h-dm", title: "maya", subtitle: "", menu: ["Disappearing messages", "Safety number"] },
            { tag: "group", id: "h-group", title: "Climbing", subtitle: "", menu: ["Disappearing messages"] },
            { tag: "channel", id: "h-channel", title: "News", subtitle: "Channel", menu: ["Disappearing messages"] },
        ]
    }

    function test_titlesAndStatusLines(data) {
        const o = openConversation(data.id, 1280)
        compare(findChild(o.header, "headerTitle").text, data.title)
        const subtitle = findChild(o.header, "headerSubtitle")
        compare(subtitle.visible, data.subtitle.length > 0)
        compare(subtitle.text, data.subtitle)
        const menu = openMenu(o.header)
        compare(menuTexts(menu), data.menu)
        menu.close()
        tryVerify(() => !menu.visible)
    }

    // The timer from the menu through the sheet; the menu is built anew on each opening.
    function test_theTimerFromTheMenu() {
        const o = openConversation("h-group", 800)
        const strip = findChild(o.app, "disappearingStrip")
        verify(!strip.visible)
        let menu = openMenu(o.header)
        mouseClick(menu.itemAt(0))
        const sheet = findChild(o.app, "conversationPage").disappearSheet
        tryVerify(() => sheet.opened)
        const week = findChild(sheet.contentItem, "option3")
        verify(week)
        mouseClick(week)
        tryVerify(() => !sheet.visible)
        tryVerify(() => strip.visible)
        compare(findChild(strip, "stripText").text, "New messages disappear after 7 days")
        menu = openMenu(o.header)
        compare(menuTexts(menu), ["Disappearing · 7 days"])
        mouseClick(menu.itemAt(0))
        tryVerify(() => sheet.opened)
        verify(findChild(sheet.contentItem, "option3").chosen)
        mouseClick(findChild(sheet.contentItem, "option0"))
        tryVerify(() => !strip.visible)
    }

    // The leading part is one control a keyboard reaches; it gives the tick and asks for the profile.
    function test_theLeadOpensTheProfileFromTheKeyboard() {
        const o = openConversation("h-dm", 1280)
        const lead = findChild(o.header, "headerLead")
        let asked = 0
        o.header.profileRequested.connect(() => asked++)
        const clicks = TestShell.clickCount()
        lead.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        compare(asked, 1)
        compare(TestShell.clickCount(), clicks + 1)
        const args = o.header.controller.profileArguments()
        compare(args.title, "maya")
        compare(args.peerUserId, "u-maya")
        compare(args.isGroup, false)
        // The page opens the profile sheet on the header's request, for the peer of this chat.
        const profile = findChild(o.app, "conversationPage").profileSheet
        tryVerify(() => profile.sheet.opened)
        compare(profile.controller.conversationId, "h-dm")
        compare(profile.controller.peerUserId, "u-maya")
        compare(profile.controller.isGroup, false)
        profile.close()
        tryVerify(() => !profile.sheet.visible)
    }

    // Without a session the safety sheet ends in its failure sentence and closes with "Close".
    function test_safetySheetWithoutASession() {
        const o = openConversation("h-dm", 1280)
        const menu = openMenu(o.header)
        mouseClick(menu.itemAt(1))
        const sheet = findChild(o.app, "conversationPage").safetySheet
        tryVerify(() => sheet.opened)
        tryVerify(() => findChild(sheet.contentItem, "safetyText").text
                        === "Couldn’t compute a number for @maya. Try again after you’ve exchanged a message.")
        verify(!findChild(sheet.contentItem, "safetyQrCard").visible)
        mouseClick(findChild(sheet.contentItem, "safetyClose"))
        tryVerify(() => !sheet.visible)
        compare(o.header.controller.safetyState, ConversationHeaderController.Closed)
    }
}
