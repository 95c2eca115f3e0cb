import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "ChatList"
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
        TestShell.addConversation("a", "dm", "", "ua", "ann", 30)
        TestShell.addConversation("b", "dm", "", "ub", "ben", 20)
        TestShell.addConversation("g", "group", "Climbing", "", "", 10)
        TestShell.addMessage("m1", "b", "See you at the crag", 20)
        TestShell.addConversation("x", "dm", "", "ux", "xavier", 5)
        TestShell.block("ux", "xavier")
    }

    function makeApp(w) {
        TestShell.setSession(2)
        Shell.router.go("/chats")
        const app = createTemporaryObject(appComponent, testCase, { width: w, height: 720 })
        verify(app)
        waitForRendering(app)
        return app
    }

    // The row of a conversation once its delegate is there.
    function rowOf(within, id) {
        tryVerify(() => findChild(within, "chatRow_" + id) !== null)
        return findChild(within, "chatRow_" + id)
    }

    function rowIds(list) {
        const ids = []
        for (let i = 0; i < list.count; i++) {
            const item = list.itemAtIndex(i)
            if (item) ids.push(item.conversationId)
        }
        return ids
    }

    function test_blockedHiddenAndNewestFirst() {
        const app = makeApp(800)
        const list = findChild(app, "chatList")
        tryVerify(() => list.count === 3)
        tryVerify(() => JSON.stringify(rowIds(list)) === JSON.stringify(["g", "b", "a"]))
    }

    function test_searchFiltersAsThePersonTypes() {
        const app = makeApp(800)
        const list = findChild(app, "chatList")
        tryVerify(() => list.count === 3)
        const search = findChild(app, "chatSearch")
        mouseClick(search)
        keyClick(Qt.Key_C)
        keyClick(Qt.Key_R)
        keyClick(Qt.Key_A)
        tryVerify(() => list.count === 1)
        compare(findChild(app, "chatsPage").controller.query, "cra")
        tryVerify(() => rowIds(list).length === 1 && rowIds(list)[0] === "b")
        keyClick(Qt.Key_Z)
        tryVerify(() => list.count === 0)
        verify(findChild(app, "chatsNoResults").visible)
    }

    function test_secondaryClickPinsAndUnpins() {
        const app = makeApp(800)
        const list = findChild(app, "chatList")
        tryVerify(() => list.count === 3)
        mouseClick(rowOf(app, "a"), 20, 20, Qt.RightButton)
        const sheet = findChild(app, "chatsPage").pinSheet
        tryVerify(() => sheet.opened)
        compare(findChild(sheet.contentItem, "pinEntry").title, "Pin")
        mouseClick(findChild(sheet.contentItem, "pinEntry"))
        tryVerify(() => rowIds(list)[0] === "a")
        tryVerify(() => !sheet.visible)
        mouseClick(rowOf(app, "a"), 20, 20, Qt.RightButton)
        tryVerify(() => sheet.opened)
        compare(findChild(sheet.contentItem, "pinEntry").title, "Unpin")
        mouseClick(findChild(sheet.contentItem, "pinEntry"))
        tryVerify(() => rowIds(list)[0] === "g")
    }

    function test_layouts_data() {
        return [
            { tag: "narrow", width: 800, column: false },
            { tag: "wide", width: 1280, column: true },
        ]
    }

    function test_layouts(data) {
        const app = makeApp(data.width)
        const split = findChild(app, "chatsSplitShell")
        verify(split)
        compare(findChild(split, "chatListColumn").visible, data.column)
        compare(findChild(split, "splitDivider").visible, data.column)
        const where = data.column ? findChild(split, "chatListColumn") : split
        // A tap opens the conversation: beside the list when wide, in its place when narrow.
        mouseClick(rowOf(where, "b"))
        tryCompare(Shell.router, "path", "/chats/b")
        compare(findChild(split, "chatListColumn").visible, data.column)
        if (data.column) {
            const selected = findChild(where, "chatRow_b")
            tryVerify(() => selected.selected)
        }
        Shell.router.go("/chats")
    }

    function test_newChatMenuOpensTheDialogsAndTheGroupRulesShow() {
        const app = makeApp(800)
        tryVerify(() => findChild(app, "chatsPage") !== null)
        const page = findChild(app, "chatsPage")
        mouseClick(findChild(app, "newChatButton"))
        const sheet = findChild(page, "newChatSheet")
        tryVerify(() => sheet.opened)
        mouseClick(findChild(sheet.contentItem, "newChat_group"))
        const dialog = findChild(page, "newGroupDialog")
        tryVerify(() => dialog.opened)
        compare(dialog.title, "New group")
        verify(findChild(dialog.contentItem, "groupPeople") !== null)
        // The member field carries a search icon in front of its text.
        const memberIcon = findChild(findChild(dialog.contentItem, "memberField"), "leadingIcon")
        verify(memberIcon !== null && memberIcon.visible)
        compare(memberIcon.name, "search")
        mouseClick(findChild(dialog.footer, "createButton"))
        tryCompare(findChild(dialog.contentItem, "groupError"), "text", "Title required")
        mouseClick(findChild(dialog.footer, "cancelButton"))
        tryVerify(() => !dialog.visible && !sheet.visible)
        waitForRendering(app)

        mouseClick(findChild(app, "newChatButton"))
        tryVerify(() => sheet.opened)
        mouseClick(findChild(sheet.contentItem, "newChat_message"))
        const message = findChild(page, "newMessageDialog")
        tryVerify(() => message.opened)
        verify(findChild(message.contentItem, "newMessagePeople") !== null)
        const toIcon = findChild(findChild(message.contentItem, "toField"), "leadingIcon")
        verify(toIcon !== null && toIcon.visible)
        compare(toIcon.name, "search")
        // "Chat" with an empty field closes and starts nothing.
        mouseClick(findChild(message.footer, "chatButton"))
        tryVerify(() => !message.visible)
        compare(Shell.router.path, "/chats")
    }
}
