import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "ConversationActions"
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
        TestShell.addConversation("k", "dm", "", "uk", "kim", 30)
        TestShell.addMessage("in1", "k", "Are you coming?", 50)
        TestShell.addOwnMessage("own1", "k", "On my way", 40)
        TestShell.addOwnMessage("own2", "k", "Ten minutes", 30)
        TestShell.addConversation("s", "dm", "", "us", "sam", 20)
        TestShell.addConversation("q", "group", "Crag", "", "", 10)
        TestShell.addMessage("q0", "q", "The first question", 400)
        for (let i = 1; i <= 12; i++)
            TestShell.addMessage("q" + i, "q", "A long answer that fills the screen, line after line, number " + i, 400 - 25 * i)
        TestShell.addOwnMessage("qr", "q", JSON.stringify({ t: "txt", v: 1, b: "Answering that", q: { id: "q0", b: "The first question" } }), 5)
    }

    function openChat(id, w) {
        TestShell.setSession(2)
        Shell.router.go("/chats/" + id)
        const app = createTemporaryObject(appComponent, testCase, { width: w, height: 720 })
        verify(app)
        waitForRendering(app)
        tryVerify(() => findChild(app, "conversationPage") !== null)
        const page = findChild(app, "conversationPage")
        tryVerify(() => page.controller.composer !== null && page.actions !== null)
        // Narrow: pushed over the list; input waits for the push to end.
        tryVerify(() => page.scale === 1 && page.opacity === 1)
        return page
    }

    function bubble(page, id) {
        tryVerify(() => findChild(page, "bubble_" + id) !== null)
        const b = findChild(page, "bubble_" + id)
        tryVerify(() => b.height > 0 && findChild(page, "messageList").opacity === 1)
        return findChild(b, "bubbleRow")
    }

    function titles(entries) { return entries.map((e) => e.title) }

    function test_enterSendsOnceAndShiftEnterBreaksTheLine() {
        const page = openChat("s", 1280)
        const field = findChild(page, "composerField")
        mouseClick(field)
        keyClick(Qt.Key_H)
        keyClick(Qt.Key_I)
        const before = TestShell.transientMessages().length
        // The key held down: its repeats are no key-downs and send nothing.
        TestShell.keyRepeat(field, Qt.Key_Return)
        wait(50)
        compare(TestShell.transientMessages().length, before)
        compare(field.text, "hi")
        keyClick(Qt.Key_Return, Qt.ShiftModifier)
        compare(field.text, "hi\n")
        // Signed out underneath: the one send fails with its sentence and the text stays.
        keyClick(Qt.Key_Return)
        tryVerify(() => TestShell.transientMessages().length === before + 1)
        compare(field.text, "hi\n")
        verify(!page.controller.composer.sending)
    }

    function test_enterSendsNothingWhileAnInputMethodComposes() {
        const page = openChat("s", 1280)
        const field = findChild(page, "composerField")
        mouseClick(field)
        keyClick(Qt.Key_K)
        TestShell.preedit(field, "ni")
        verify(field.inputMethodComposing)
        const before = TestShell.transientMessages().length
        keyClick(Qt.Key_Return)
        wait(50)
        compare(TestShell.transientMessages().length, before)
        verify(!page.controller.composer.sending)
        TestShell.preedit(field, "")
        verify(!field.inputMethodComposing)
        keyClick(Qt.Key_Return)
        tryVerify(() => TestShell.transientMessages().length === before + 1)
    }

    function test_enterBreaksTheLineInTheCompactLayout() {
        const page = openChat("s", 500)
        verify(page.compact)
        const field = findChild(page, "composerField")
        mouseClick(field)
        keyClick(Qt.Key_A)
        const before = TestShell.transientMessages().length
        keyClick(Qt.Key_Return)
        compare(field.text, "a\n")
        wait(50)
        compare(TestShell.transientMessages().length, before)
    }

    function test_blankTextKeepsSendDisabled() {
        const page = openChat("s", 1280)
        const field = findChild(page, "composerField")
        mouseClick(field)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return, Qt.ShiftModifier)
        verify(!findChild(page, "sendButton").enabled)
        const before = TestShell.transientMessages().length
        keyClick(Qt.Key_Return)
        wait(50)
        compare(TestShell.transientMessages().length, before)
    }

    function test_attachMenuOffersItsThreeEntries() {
        const page = openChat("s", 1280)
        const attach = findChild(page, "attachButton")
        compare(attach.tip, "Photo, file, GIF, or sticker")
        verify(attach.enabled)
        const composer = findChild(page, "composer")
        const files = signalSpy.createObject(testCase, { target: composer, signalName: "fileRequested" })
        const gifs = signalSpy.createObject(testCase, { target: composer, signalName: "gifRequested" })
        mouseClick(attach)
        const menu = composer.attachMenu
        tryVerify(() => menu.opened)
        compare(menu.count, 3)
        compare([menu.itemAt(0).text, menu.itemAt(1).text, menu.itemAt(2).text], ["Photo or file", "GIF", "Stickers"])
        // "Photo or file" opens the picker for any file, "GIF" for GIFs and WebPs only.
        const picks = TestShell.pickCount()
        menu.itemAt(0).triggered()
        compare(files.count, 1)
        tryVerify(() => TestShell.pickCount() === picks + 1)
        compare(TestShell.lastPickExtensions(), [])
        menu.itemAt(1).triggered()
        compare(gifs.count, 1)
        tryVerify(() => TestShell.pickCount() === picks + 2)
        compare(TestShell.lastPickExtensions(), ["gif", "webp"])
        menu.itemAt(2).triggered()
        const sheet = composer.stickerSheet
        tryVerify(() => sheet.opened)
        const tile = findChild(sheet.contentItem, "sticker_velmor_wave")
        verify(tile)
        compare(tile.width, 52)
        compare(tile.contentItem.font.pixelSize, 28)
        compare(tile.contentItem.font.family, VelmorType.emoji)
        verify(findChild(sheet.contentItem, "sticker_plus_clap"))
        // A tap closes the sheet and sends; signed out underneath, the send fails with its sentence.
        const before = TestShell.transientMessages().length
        mouseClick(tile)
        tryVerify(() => !sheet.visible)
        tryVerify(() => TestShell.transientMessages().length === before + 1)
        files.destroy()
        gifs.destroy()
    }

    Component { id: signalSpy; SignalSpy {} }

    function test_theMenuOffersWhatEachMessageAllows() {
        const page = openChat("k", 1280)
        const menus = page.messageMenu
        const own = bubble(page, "own2")
        mouseClick(own, 20, own.height / 2, Qt.RightButton)
        tryVerify(() => menus.popup.opened)
        compare(titles(menus.entries), ["Reply", "Copy", "Edit", "Undo send", "Delete from this device", "Select messages"])
        compare(menus.popup.count, 6)
        menus.popup.close()
        tryVerify(() => !menus.popup.visible)

        const theirs = bubble(page, "in1")
        mousePress(theirs, theirs.width - 20, theirs.height / 2)
        tryVerify(() => menus.sheet.opened, 3000)
        tryVerify(() => menus.sheet.height > 4 * 48)
        mouseRelease(theirs, theirs.width - 20, theirs.height / 2)
        compare(titles(menus.entries), ["Reply", "Copy", "Delete from this device", "Select messages"])
        const copy = findChild(menus.sheet.contentItem, "messageMenu_copy")
        verify(copy)
        mouseClick(copy)
        tryVerify(() => !menus.sheet.visible)
        compare(TestShell.copiedTexts()[TestShell.copiedTexts().length - 1], "Are you coming?")
    }

    function test_editOpensThePromptWithTheText() {
        const page = openChat("k", 1280)
        const menus = page.messageMenu
        menus.openFor("own2", null, 0, 0)
        tryVerify(() => menus.sheet.opened)
        const edit = findChild(menus.sheet.contentItem, "messageMenu_edit")
        compare(edit.subtitle, "Up to 2 minutes after sending")
        mouseClick(edit)
        tryVerify(() => menus.lastPopup !== null && menus.lastPopup.opened)
        const prompt = menus.lastPopup
        verify(prompt.width >= 300)
        compare(prompt.title, "Edit message")
        compare(prompt.text, "Ten minutes")
        compare(prompt.maxLines, 6)
        compare(prompt.maxLength, 4000)
        prompt.cancel()
    }

    function test_selectModeAndItsBar() {
        const page = openChat("k", 1280)
        const actions = page.actions
        const bar = findChild(page, "selectionBar")
        verify(!bar.visible)
        actions.choose("own1", "select")
        tryVerify(() => bar.visible)
        compare(findChild(bar, "selectionTitle").text, "1 selected")
        verify(findChild(bar, "selectionEdit").visible)
        verify(findChild(bar, "selectionUnsend").visible)
        verify(findChild(findChild(page, "bubble_own1"), "selectMark").visible)

        // Taps toggle in select mode; the quote chip and the menu stay out of it.
        const two = bubble(page, "own2")
        mouseClick(two, 20, two.height / 2)
        compare(findChild(bar, "selectionTitle").text, "2 selected")
        verify(!findChild(bar, "selectionEdit").visible)
        verify(findChild(bar, "selectionUnsend").visible)
        mouseClick(bubble(page, "in1"), 20, 10)
        compare(findChild(bar, "selectionTitle").text, "3 selected")
        verify(!findChild(bar, "selectionUnsend").visible)
        verify(!page.messageMenu.popup.visible && !page.messageMenu.sheet.visible)

        // Undo send for two asks first; cancelling changes nothing.
        mouseClick(bubble(page, "in1"), 20, 10)
        mouseClick(findChild(bar, "selectionUnsend"))
        tryVerify(() => page.messageMenu.lastPopup !== null && page.messageMenu.lastPopup.opened)
        compare(page.messageMenu.lastPopup.title, "Undo send for 2 messages?")
        mouseClick(findChild(page.messageMenu.lastPopup.footer, "confirmNo"))
        compare(findChild(bar, "selectionTitle").text, "2 selected")

        // Escape leaves select mode and keeps the screen.
        keyClick(Qt.Key_Escape)
        tryVerify(() => !bar.visible)
        verify(findChild(testCase, "conversationPage") !== null)

        // Deselecting the only message leaves select mode.
        actions.choose("in1", "select")
        tryVerify(() => bar.visible)
        mouseClick(bubble(page, "in1"), 20, 10)
        tryVerify(() => !bar.visible)
    }

    function test_deleteFromThisDeviceConfirmsAndHides() {
        TestShell.addOwnMessage("gone1", "s", "first", 20)
        TestShell.addOwnMessage("gone2", "s", "second", 10)
        const page = openChat("s", 800)
        const bar = findChild(page, "selectionBar")
        bubble(page, "gone2")
        page.actions.choose("gone1", "select")
        page.actions.toggleSelected("gone2")
        tryVerify(() => bar.visible)
        mouseClick(findChild(bar, "selectionDelete"))
        tryVerify(() => page.messageMenu.lastPopup !== null && page.messageMenu.lastPopup.opened)
        const dialog = page.messageMenu.lastPopup
        verify(dialog.width >= 300)
        compare(dialog.title, "Delete 2 messages from this device?")
        compare(dialog.text, "They’ll stay in the conversation for everyone else.")
        mouseClick(findChild(dialog.footer, "confirmYes"))
        tryVerify(() => !bar.visible)
        tryVerify(() => TestShell.isHidden("gone1") && TestShell.isHidden("gone2"))
        tryVerify(() => findChild(page, "bubble_gone1") === null)
    }

    function test_theKeyboardReachesTheMenuAndTheSelection() {
        const page = openChat("k", 1280)
        const list = findChild(page, "messageList")
        bubble(page, "own2")
        list.forceActiveFocus()
        list.currentIndex = 0
        verify(findChild(list.currentItem, "focusRing").visible)
        keyClick(Qt.Key_Return)
        const menus = page.messageMenu
        tryVerify(() => menus.sheet.opened)
        compare(menus.messageId, "own2")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menus.sheet.visible)
        page.actions.choose("own2", "select")
        list.forceActiveFocus()
        keyClick(Qt.Key_Up)
        compare(list.currentItem.messageId, "own1")
        keyClick(Qt.Key_Space)
        compare(page.actions.selectionTitle, "2 selected")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !page.actions.selecting)
    }

    function test_theQuoteChipBringsTheQuotedMessageIntoView() {
        const page = openChat("q", 1280)
        const list = findChild(page, "messageList")
        list.cacheBuffer = 10000  // every bubble built: the jump has a bubble to reach
        const reply = bubble(page, "qr")
        // The larger cache builds the far bubbles on a later layout pass.
        tryVerify(() => findChild(page, "bubble_q0") !== null)
        const quoted = findChild(page, "bubble_q0")
        const inView = () => {
            const top = quoted.mapToItem(list, 0, 0).y
            return top >= 0 && top + quoted.height <= list.height
        }
        list.positionViewAtBeginning()
        tryVerify(() => !inView())
        const chip = findChild(reply, "quoteChip").parent

        // In select mode the chip does nothing.
        page.actions.choose("qr", "select")
        const before = list.contentY
        mouseClick(chip)
        wait(400)
        compare(list.contentY, before)
        page.actions.exitSelect()

        mouseClick(chip)
        tryVerify(inView, 2000)
    }
}
