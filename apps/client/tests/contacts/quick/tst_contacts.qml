import QtQuick
import QtTest
import Velmor

// What the contacts QML adds: layout, keyboard paths, focus, and the dialogs' answers.
TestCase {
    id: tc
    name: "Contacts"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    Component {
        id: pageComponent
        ContactsPage { width: tc.width; height: tc.height }
    }

    property var page: null
    readonly property var ids: ["u-1", "u-2", "u-3", "u-4"]

    function init() {
        for (const id of ids) Fixture.remove(id)
        verify(Fixture.save("u-1", "jo_doe", "Jo Doe", "Coach", "gym on Tuesdays"))
        verify(Fixture.save("u-2", "amy_a", "Amy", "", ""))
        verify(Fixture.save("u-3", "nine_l", "Kit", "9 lives", "neighbour"))
        verify(Fixture.save("u-4", "zed_z", "<b>Zed</b>", "", ""))
        // The watched list has caught up with these writes before the page reads it.
        tryVerify(() => Fixture.storeMatchesDatabase())
        page = createTemporaryObject(pageComponent, tc)
        tryVerify(() => page.controller.model.count === 4)
        waitForRendering(page)
    }
    function cleanup() {
        if (page && page.lastSheet && page.lastSheet.visible) page.lastSheet.close()
        if (page && page.lastDialog && page.lastDialog.visible) page.lastDialog.close()
        wait(50)
    }

    function openSheet(id) {
        const sheet = page.openSheet(id)
        tryVerify(() => sheet.opened)
        waitForRendering(page)
        return sheet
    }
    // The row of `userId` in a picker dialog's list.
    function pickerTile(dialog, userId) {
        const list = findChild(dialog.contentItem, "peopleList")
        for (let i = 0; i < list.count; i++) {
            const item = list.itemAtIndex(i)
            if (item && item.tile.userId === userId) return item.tile
        }
        return null
    }
    function typeText(text) { for (const ch of text) keyClick(ch) }
    function row(id) { return findChild(page, "contactRow_" + id) }

    function test_listIsCentredAtMost840WideAndEndsWithSpace() {
        const list = findChild(page, "contactsList")
        compare(list.width, 840)
        compare(list.mapToItem(page, 0, 0).x, (tc.width - 840) / 2)
        compare(list.footerItem.height, 88)
        const fab = findChild(page, "addContactFab")
        verify(fab.mapToItem(page, 0, 0).x + fab.width <= page.width - 16)
    }

    function test_sectionsRunAToZWithHashLast() {
        // Amy (A), Coach (C), then "#": 9 lives (a digit) and <b>Zed</b> (a sign).
        tryVerify(() => row("u-4") !== null && row("u-3") !== null)
        const y = (id) => row(id).mapToItem(page, 0, 0).y
        verify(y("u-2") < y("u-1"))
        verify(y("u-1") < y("u-3"))
        verify(y("u-3") < y("u-4"))
    }

    function test_outsideTextIsPlain() {
        const label = findChild(row("u-4"), "rowLabel")
        compare(label.text, "<b>Zed</b>")
        compare(label.textFormat, Text.PlainText)
        const note = findChild(row("u-1"), "rowNote")
        verify(note.visible)
        compare(note.maximumLineCount, 1)
        verify(!findChild(row("u-2"), "rowNote").visible)
    }

    function test_searchFiltersAndClearRestores() {
        const search = findChild(page, "contactsSearch")
        search.forceActiveFocus()
        keyClick("@")
        typeText("neigh")
        tryCompare(page.controller.model, "count", 1)
        typeText("zzz")
        tryVerify(() => findChild(page, "contactsNoMatches").visible)
        mouseClick(findChild(search, "clearButton"))
        tryCompare(page.controller.model, "count", 4)
        compare(search.text, "")
    }

    function test_tabReachesTheListArrowsMoveEnterOpensTheSheetEscapeReturns() {
        const search = findChild(page, "contactsSearch")
        const list = findChild(page, "contactsList")
        list.currentIndex = 0  // start on the first row
        search.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        tryVerify(() => list.activeFocus)
        tryVerify(() => findChild(row("u-2"), "focusRing").visible)  // Amy: the first row
        keyClick(Qt.Key_Down)
        compare(list.currentIndex, 1)
        tryVerify(() => findChild(row("u-1"), "focusRing").visible)
        verify(!findChild(row("u-2"), "focusRing").visible)
        keyClick(Qt.Key_Return)
        tryVerify(() => page.lastSheet !== null && page.lastSheet.opened)
        compare(page.lastSheet.userId, "u-1")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !page.lastSheet || !page.lastSheet.visible)
        tryVerify(() => list.activeFocus)
        // Tab goes on past the list (it is one stop, not one per row).
        keyClick(Qt.Key_Tab)
        tryVerify(() => !list.activeFocus)
    }

    function test_nicknameEditReachesTheStore() {
        const sheet = openSheet("u-1")
        tryVerify(() => sheet.visible)
        mouseClick(findChild(sheet.contentItem, "nicknameRow"))
        const prompt = sheet.lastPopup
        tryVerify(() => prompt.opened)
        const field = findChild(prompt.contentItem, "promptField")
        tryVerify(() => field.activeFocus)
        field.selectAll()
        typeText("Boss")
        keyClick(Qt.Key_Return)
        tryVerify(() => Fixture.nickname("u-1") === "Boss")
        tryCompare(findChild(sheet.contentItem, "sheetLabel"), "text", "Boss")
        // Emptied: the display name is the label again.
        mouseClick(findChild(sheet.contentItem, "nicknameRow"))
        const again = sheet.lastPopup
        const field2 = findChild(again.contentItem, "promptField")
        tryVerify(() => field2.activeFocus)
        field2.selectAll()
        keyClick(Qt.Key_Delete)
        keyClick(Qt.Key_Return)
        tryVerify(() => Fixture.nickname("u-1") === "")
        tryCompare(findChild(sheet.contentItem, "sheetLabel"), "text", "Jo Doe")
        tryCompare(findChild(row("u-1"), "rowLabel"), "text", "Jo Doe")
    }

    // The nickname prompt capitalises words; the note prompt capitalises sentences.
    function test_promptsCapitaliseAsTheirTextsNeed() {
        const sheet = openSheet("u-1")
        tryVerify(() => sheet.visible)
        mouseClick(findChild(sheet.contentItem, "nicknameRow"))
        const nickname = findChild(sheet.lastPopup.contentItem, "promptField")
        tryVerify(() => nickname.activeFocus)
        verify(nickname.inputMethodHints & Qt.ImhPreferUppercase)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !nickname.visible || !nickname.activeFocus)
        mouseClick(findChild(sheet.contentItem, "noteRow"))
        const note = findChild(sheet.lastPopup.contentItem, "promptArea")
        tryVerify(() => note.activeFocus)
        compare(note.inputMethodHints & (Qt.ImhNoAutoUppercase | Qt.ImhPreferUppercase | Qt.ImhPreferLowercase), 0)
        keyClick(Qt.Key_Escape)
    }

    function test_nicknamePromptEscapeChangesNothing() {
        const sheet = openSheet("u-1")
        tryVerify(() => sheet.visible)
        mouseClick(findChild(sheet.contentItem, "nicknameRow"))
        const field = findChild(sheet.lastPopup.contentItem, "promptField")
        tryVerify(() => field.activeFocus)
        typeText("xyz")
        keyClick(Qt.Key_Escape)
        wait(100)
        compare(Fixture.nickname("u-1"), "Coach")
    }

    function test_removeAsksFirstEscapeKeepsRemoveRemovesAndCloses() {
        const sheet = openSheet("u-2")
        tryVerify(() => sheet.visible)
        mouseClick(findChild(sheet.contentItem, "removeButton"))
        let dialog = sheet.lastPopup
        tryVerify(() => dialog.opened)
        compare(dialog.title, "Remove contact?")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        verify(Fixture.saved("u-2"))
        verify(sheet.visible)

        mouseClick(findChild(sheet.contentItem, "removeButton"))
        dialog = sheet.lastPopup
        tryVerify(() => dialog.opened)
        mouseClick(findChild(dialog.footer, "removeConfirm"))
        tryVerify(() => !Fixture.saved("u-2"))
        tryVerify(() => !page.lastSheet || !page.lastSheet.visible)
        tryCompare(page.controller.model, "count", 3)
    }

    function test_sheetTurnsIntoRemovedWhenTheContactGoesElsewhere() {
        const sheet = openSheet("u-3")
        tryVerify(() => sheet.visible)
        verify(!findChild(sheet.contentItem, "removedText").visible)
        Fixture.remove("u-3")
        tryVerify(() => findChild(sheet.contentItem, "removedText").visible)
    }

    function test_copyPutsTheHandleOnTheClipboard() {
        const sheet = openSheet("u-1")
        tryVerify(() => sheet.visible)
        mouseClick(findChild(sheet.contentItem, "copyButton"))
        compare(Fixture.copied()[Fixture.copied().length - 1], "@jo_doe")
        compare(Fixture.messages()[Fixture.messages().length - 1], "Copied @jo_doe")
    }

    function test_addDialogFocusesSearchHintsAndClosesOnEscape() {
        mouseClick(findChild(page, "addContactFab"))
        const dialog = page.lastDialog
        tryVerify(() => dialog !== null && dialog.opened)
        compare(dialog.title, "Add contact")
        const search = findChild(dialog.contentItem, "pickerSearch")
        tryVerify(() => search.activeFocus)
        compare(search.placeholderText, "Search by name or @username")
        // Saved people are listed, without save buttons here.
        tryVerify(() => pickerTile(dialog, "u-2") !== null)  // once the list is laid out
        const tile = pickerTile(dialog, "u-2")
        verify(!findChild(tile, "saveToggle").visible)
        keyClick("q")
        const hint = findChild(dialog.contentItem, "searchHint")
        tryCompare(hint, "text", "Type at least 2 characters to search.")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
    }

    function test_choosingAPersonWithTheKeyboardSavesAndSays() {
        page.controller.add()
        const dialog = page.lastDialog
        tryVerify(() => dialog.opened)
        const search = findChild(dialog.contentItem, "pickerSearch")
        tryVerify(() => search.activeFocus)
        typeText("amy")
        compare(search.text, "amy")
        tryVerify(() => pickerTile(dialog, "u-2") !== null)
        // The search field's clear button comes first, then the list.
        keyClick(Qt.Key_Tab)
        tryVerify(() => findChild(dialog.contentItem, "clearButton").activeFocus)
        keyClick(Qt.Key_Tab)
        tryVerify(() => findChild(dialog.contentItem, "peopleList").activeFocus)
        keyClick(Qt.Key_Return)
        tryVerify(() => !dialog.visible)
        tryVerify(() => Fixture.messages().indexOf("Saved @amy_a") >= 0)
    }

    Component {
        id: savingPicker
        PersonPickerDialog { title: "New message"; showSaveAction: true }
    }

    function test_rightArrowReachesTheSaveButtonSpaceTogglesIt() {
        mouseMove(tc, 1, 1)  // no pointer over the rows: keys only
        const dialog = createTemporaryObject(savingPicker, page)
        dialog.open()
        tryVerify(() => dialog.opened)
        const search = findChild(dialog.contentItem, "pickerSearch")
        tryVerify(() => search.activeFocus)
        typeText("amy")
        compare(search.text, "amy")
        const list = findChild(dialog.contentItem, "peopleList")
        tryCompare(list, "count", 1)
        keyClick(Qt.Key_Tab)
        tryVerify(() => findChild(dialog.contentItem, "clearButton").activeFocus)
        keyClick(Qt.Key_Tab)
        tryVerify(() => list.activeFocus)
        keyClick(Qt.Key_Right)
        const toggle = findChild(list.currentItem, "saveToggle")
        tryVerify(() => toggle.activeFocus)
        compare(toggle.tip, "Remove contact")
        keyClick(Qt.Key_Left)
        tryVerify(() => list.activeFocus)
        keyClick(Qt.Key_Right)
        tryVerify(() => toggle.activeFocus)
        keyClick(Qt.Key_Space)
        tryVerify(() => !Fixture.saved("u-2"))
        // Signed out there are no search results: the removed contact leaves the list.
        tryCompare(list, "count", 0)
        dialog.close()
    }

    function test_emptyPanelOffersAdding() {
        for (const id of ids) Fixture.remove(id)
        tryVerify(() => findChild(page, "contactsEmpty").visible)
        verify(!findChild(page, "contactsList").visible)
        // "Add contact" is a tonal button with the person-add icon.
        const add = findChild(page, "emptyAddButton")
        verify(add !== null)
        compare(add.text, "Add contact")
        verify(Qt.colorEqual(add.background.color, VelmorTheme.secondaryContainer))
        compare(findChild(add, "buttonIcon").name, "person_add")
        verify(findChild(add, "buttonIcon").visible)
    }

    function test_narrowWindowKeepsTheListFullWidth() {
        page.width = 800
        const list = findChild(page, "contactsList")
        tryCompare(list, "width", 800)
    }
}
