import QtQuick
import QtTest
import Velmor

// What the profile QML adds: the entries each own role shows, the keyboard paths, and what the
// report and display-name dialogs do with the answers.
TestCase {
    id: tc
    name: "Profile"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    Component { id: sheetComponent; PeerProfileSheet { anchors.fill: parent } }
    Component { id: reportComponent; ReportUserDialog { conversationId: "c-1"; userId: "u-c"; username: "carl" } }
    Component { id: nameComponent; DisplayNameDialog {} }
    Component { id: spyComponent; SignalSpy {} }

    function init() { Fixture.clear() }
    function typeText(text) { for (const ch of text) keyClick(ch) }

    function openGroup(role) {
        Fixture.setOwnRole(role)
        const host = createTemporaryObject(sheetComponent, tc)
        host.open("g-1", "Crew", true, false, "", "")
        tryVerify(() => host.sheet.opened)
        const list = findChild(host.sheet.contentItem, "memberList")
        tryVerify(() => list.visible && list.count === 3)
        waitForRendering(host.sheet.contentItem)
        return host
    }
    function memberRow(host, username) { return findChild(host.sheet.contentItem, "memberRow_" + username) }

    function test_roles_data() {
        return [
            { tag: "owner", role: "owner", add: true, rename: true, leave: false, promote: true, remove: true },
            { tag: "admin", role: "admin", add: true, rename: true, leave: true, promote: false, remove: true },
            { tag: "member", role: "member", add: false, rename: false, leave: true, promote: false, remove: false },
        ]
    }
    function test_roles(data) {
        const host = openGroup(data.role)
        const body = host.sheet.contentItem
        compare(findChild(body, "addMemberTile").visible, data.add)
        compare(findChild(body, "renameTile").visible, data.rename)
        compare(findChild(body, "cameraBadge").visible, data.rename)
        compare(findChild(body, "leaveTile").visible, data.leave)
        const carl = memberRow(host, "carl")
        // The menu's entries, as it shows them.
        mouseClick(findChild(carl, "memberMenuButton"))
        const menu = findChild(carl, "memberMenu")
        tryVerify(() => menu.opened)
        compare(findChild(carl, "menuReport").visible, true)
        compare(findChild(carl, "menuBlock").visible, true)
        compare(findChild(carl, "menuPromote").visible, data.promote)
        compare(findChild(carl, "menuDemote").visible, false)
        compare(findChild(carl, "menuRemove").visible, data.remove)
        menu.close()
        tryVerify(() => !menu.visible)
        compare(findChild(carl, "memberSubtitle").text, "@carl · Member")
        // The own row has no contact button and no menu.
        compare(findChild(memberRow(host, "me_me"), "memberContact").visible, false)
        compare(findChild(carl, "memberContact").visible, true)
        host.close()
    }

    function test_adminRemovesFromTheMemberMenu() {
        const host = openGroup("admin")
        const carl = memberRow(host, "carl")
        mouseClick(findChild(carl, "memberMenuButton"))
        const menu = findChild(carl, "memberMenu")
        tryVerify(() => menu.opened)
        mouseClick(findChild(carl, "menuRemove"))
        tryCompare(Fixture.takeCalls(), "length", 1)
        host.close()
    }

    function test_escapeClosesTheSheet() {
        const host = openGroup("member")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !host.sheet.visible)
    }

    function test_safetyNumberFollowsTheClosedSheet() {
        const host = createTemporaryObject(sheetComponent, tc)
        const spy = createTemporaryObject(spyComponent, tc, { target: host, signalName: "safetyNumberRequested" })
        host.open("c-1", "Jo", false, false, "u-c", "carl")
        tryVerify(() => host.sheet.opened)
        verify(findChild(host.sheet.contentItem, "peerActions").visible)
        compare(findChild(host.sheet.contentItem, "membersSection").visible, false)
        // "Safety number" is a tonal button with the shield icon.
        const safety = findChild(host.sheet.contentItem, "safetyNumberButton")
        verify(Qt.colorEqual(safety.background.color, VelmorTheme.secondaryContainer))
        compare(findChild(safety, "buttonIcon").name, "shield")
        verify(findChild(safety, "buttonIcon").visible)
        mouseClick(findChild(host.sheet.contentItem, "safetyNumberButton"))
        tryCompare(spy, "count", 1)
        verify(!host.sheet.visible)
    }

    function test_oneToOneKeys() {
        const host = createTemporaryObject(sheetComponent, tc)
        host.open("c-1", "Jo", false, false, "u-c", "carl")
        tryVerify(() => host.sheet.opened)
        const body = host.sheet.contentItem
        tryVerify(() => findChild(body, "contactTile").activeFocus)
        compare(findChild(body, "nicknameTile").visible, false)  // not saved
        keyClick(Qt.Key_Tab)
        verify(findChild(body, "reportTile").activeFocus)
        keyClick(Qt.Key_Return)
        tryVerify(() => host.lastPopup && host.lastPopup.objectName === "reportUserDialog" && host.lastPopup.opened)
        compare(host.lastPopup.userId, "u-c")
        compare(host.lastPopup.username, "carl")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !host.lastPopup || !host.lastPopup.visible)
        // The focus is back on "Report"; blocking asks first.
        tryVerify(() => findChild(body, "reportTile").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(findChild(body, "blockTile").activeFocus)
        keyClick(Qt.Key_Space)
        tryVerify(() => host.lastPopup && host.lastPopup.objectName === "confirmActionDialog" && host.lastPopup.opened)
        compare(host.lastPopup.title, "Block on this device?")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !host.lastPopup || !host.lastPopup.visible)
        verify(host.sheet.visible)
        host.close()
    }

    function test_reportKeepsTheReasonWhenNoMailProgramTookIt_data() {
        return [
            { tag: "not opened", answer: 0 },
            { tag: "launcher failed", answer: -1 },
        ]
    }
    function test_reportKeepsTheReasonWhenNoMailProgramTookIt(data) {
        Fixture.setLaunchAnswer(data.answer)
        const dialog = createTemporaryObject(reportComponent, tc)
        dialog.open()
        tryVerify(() => dialog.opened)
        const field = findChild(dialog.contentItem, "reasonField")
        tryVerify(() => field.activeFocus)
        const send = findChild(dialog.footer, "reportSend")
        typeText("   ")
        verify(!send.enabled)
        typeText("spam & more")
        verify(send.enabled)
        mouseClick(send)
        tryVerify(() => Fixture.launches() === 1)
        tryVerify(() => Fixture.messages().length === 1)
        compare(Fixture.messages()[0], "Couldn’t open email. Write support@example.org")
        verify(dialog.visible)
        compare(field.text, "   spam & more")
        verify(send.enabled)
        // Tried again with a mail program: now it closes.
        Fixture.setLaunchAnswer(1)
        mouseClick(send)
        tryVerify(() => !dialog.visible)
    }

    function test_reportKeys() {
        const dialog = createTemporaryObject(reportComponent, tc)
        dialog.open()
        tryVerify(() => dialog.opened)
        const field = findChild(dialog.contentItem, "reasonField")
        tryVerify(() => field.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(findChild(dialog.footer, "reportCancel").activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        compare(Fixture.launches(), 0)
    }

    function test_displayNameDialog() {
        const names = createTemporaryObject(nameComponent, tc)
        names.open("Jo")
        const prompt = names.lastPrompt
        tryVerify(() => prompt.opened)
        const field = findChild(prompt.contentItem, "promptField")
        compare(field.text, "Jo")
        compare(field.maximumLength, 64)
        tryVerify(() => field.activeFocus)
        keyClick(Qt.Key_End)
        typeText(" Doe")
        keyClick(Qt.Key_Return)
        tryVerify(() => Fixture.messages().length === 1)
        compare(Fixture.takeCalls(), ["name Jo Doe"])
        compare(Fixture.messages()[0], "Display name updated")
    }
}
