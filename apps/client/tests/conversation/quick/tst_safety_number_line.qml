import QtQuick
import QtTest
import Velmor

// The local line that says a peer's safety number changed: a centred line between the messages,
// naming the peer as the header does, that opens the safety-number sheet by tap, Enter or Space.
TestCase {
    id: testCase
    name: "SafetyNumberLine"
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
        TestShell.addConversation("sl-dm", "dm", "", "u-lee", "lee", 30)
        TestShell.addMessage("sl-before", "sl-dm", "Before the new computer", 60)
        TestShell.addMessage("sl-line", "sl-dm", JSON.stringify({ local: "safety_number_changed" }), 50)
        TestShell.addMessage("sl-after", "sl-dm", "From the new computer", 50)
    }

    function openConversation() {
        TestShell.setSession(2)
        Shell.router.go("/chats/sl-dm")
        const app = createTemporaryObject(appComponent, testCase, { width: 1280, height: 720 })
        verify(app)
        waitForRendering(app)
        tryVerify(() => findChild(app, "conversationPage") !== null)
        const page = findChild(app, "conversationPage")
        tryVerify(() => page.headerController.title === "lee")
        const stack = findChild(app, "chatsStack")
        tryVerify(() => !stack.busy)
        tryVerify(() => findChild(page, "messageList").opacity === 1)
        tryVerify(() => findChild(page, "bubble_sl-line") !== null)
        return page
    }

    function closeSheet(page) {
        const sheet = page.safetySheet
        tryVerify(() => sheet.opened)
        tryVerify(() => findChild(sheet.contentItem, "safetyText").text
                        === "Couldn’t compute a number for @lee. Try again after you’ve exchanged a message.")
        mouseClick(findChild(sheet.contentItem, "safetyClose"))
        tryVerify(() => !sheet.visible)
        compare(page.headerController.safetyState, ConversationHeaderController.Closed)
    }

    function test_theLineStandsBetweenTheMessagesAndNamesThePeer() {
        const page = openConversation()
        const cell = findChild(page, "bubble_sl-line")
        const line = findChild(cell, "safetyNumberLine")
        verify(line.visible)
        compare(findChild(cell, "safetyNumberLineText").text, "Your safety number with lee changed")
        verify(!findChild(cell, "bubbleRow").visible)
        // Centred in the list's width.
        const pill = line.children[0]
        const centre = pill.mapToItem(cell, pill.width / 2, 0).x
        fuzzyCompare(centre, cell.width / 2, 1)
        // The pill holds the whole text.
        const text = findChild(cell, "safetyNumberLineText")
        compare(text.width, text.implicitWidth)
        const box = text.mapToItem(pill, 0, 0)
        verify(box.x >= 0 && box.x + text.width <= pill.width, "the text lies inside its pill")
        // Above the message that came with the new identity, below the one before it.
        const list = findChild(page, "messageList")
        const row = page.controller.messages.rowOf("sl-line")
        compare(page.controller.messages.rowOf("sl-after"), row - 1)
        compare(page.controller.messages.rowOf("sl-before"), row + 1)
        verify(findChild(findChild(page, "bubble_sl-after"), "bubbleRow").visible)
    }

    function test_tappingTheLineOpensTheSafetyNumberSheet() {
        const page = openConversation()
        const line = findChild(findChild(page, "bubble_sl-line"), "safetyNumberLine")
        mouseClick(line)
        closeSheet(page)
    }

    function test_enterAndSpaceOnTheLineOpenTheSafetyNumberSheet_data() {
        return [{ tag: "Enter", key: Qt.Key_Return }, { tag: "Space", key: Qt.Key_Space }]
    }
    function test_enterAndSpaceOnTheLineOpenTheSafetyNumberSheet(data) {
        const page = openConversation()
        const list = findChild(page, "messageList")
        list.forceActiveFocus()
        list.currentIndex = page.controller.messages.rowOf("sl-line")
        tryVerify(() => list.activeFocus && list.currentItem && list.currentItem.messageId === "sl-line")
        verify(findChild(list.currentItem, "safetyNumberLineFocus").visible)
        keyClick(data.key)
        closeSheet(page)
    }
}
