import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "HomeShell"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    Component {
        id: appComponent
        VelmorApp { }
    }

    function makeApp(w) {
        TestShell.setSession(2)
        Shell.router.go("/chats")
        const app = createTemporaryObject(appComponent, testCase, { width: w, height: 720 })
        verify(app)
        waitForRendering(app)
        return app
    }

    function test_breakpoint_data() {
        return [
            { tag: "899 is narrow", width: 899, rail: false, bar: true },
            { tag: "900 is wide", width: 900, rail: true, bar: false },
            { tag: "1280 is wide", width: 1280, rail: true, bar: false },
        ]
    }

    function test_breakpoint(data) {
        const app = makeApp(data.width)
        compare(findChild(app, "rail").visible, data.rail)
        compare(findChild(app, "bottomBar").visible, data.bar)
    }

    function test_bar_hidden_while_a_conversation_fills_a_narrow_window() {
        const app = makeApp(800)
        const bar = findChild(app, "bottomBar")
        verify(bar.visible)
        Shell.router.go("/chats/abc")
        verify(!bar.visible)
        Shell.router.go("/chats")
        verify(bar.visible)
        app.width = 1280
        Shell.router.go("/chats/abc")
        verify(findChild(app, "rail").visible)
    }

    function test_retapping_resets_the_branch_and_keeps_others() {
        const app = makeApp(1280)
        Shell.router.go("/chats/abc")
        const clicks = TestShell.clickCount()
        mouseClick(findChild(app, "railDest0"))
        compare(Shell.router.location, "/chats")
        compare(TestShell.clickCount(), clicks)  // the selected one gives no click

        Shell.router.go("/settings/delete-account")
        mouseClick(findChild(app, "railDest1"))
        compare(Shell.router.location, "/contacts")
        compare(TestShell.clickCount(), clicks + 1)
        mouseClick(findChild(app, "railDest3"))
        compare(Shell.router.location, "/settings/delete-account")  // the other branch kept its page
        compare(TestShell.clickCount(), clicks + 2)
        mouseClick(findChild(app, "railDest3"))
        compare(Shell.router.location, "/settings")
        compare(TestShell.clickCount(), clicks + 2)
    }

    function test_bottom_bar_taps() {
        const app = makeApp(600)
        mouseClick(findChild(app, "barDest2"))
        compare(Shell.router.location, "/nearby")
        mouseClick(findChild(app, "barDest2"))
        compare(Shell.router.location, "/nearby")
    }

    function test_each_top_level_place_gets_its_own_page_and_title() {
        TestShell.setSession(1)
        Shell.router.go("/auth")
        const app = createTemporaryObject(appComponent, testCase, { width: 800, height: 720 })
        const top = findChild(app, "topLevel")
        compare(top.item.pageName, "AuthPage")
        compare(top.item.objectName, "authPage")  // the sign-in screen itself, no placeholder
        const first = top.item
        Shell.router.go("/settings/privacy")
        compare(top.item.pageName, "PrivacyPolicyPage")
        compare(findChild(top.item, "legalTopBar").title, "Privacy policy")
        verify(top.item !== first)
        Shell.router.go("/settings/terms")
        compare(findChild(top.item, "legalTopBar").title, "Terms of use")
        Shell.router.go("/auth")
        compare(top.item.pageName, "AuthPage")
        compare(top.item.objectName, "authPage")
    }

    function test_bottom_bar_tooltips_come_from_the_theme() {
        const app = makeApp(600)
        const tip = findChild(app, "barDest1").tip
        verify(!tip.visible)
        mouseMove(findChild(app, "barDest1"), 20, 20)
        tryVerify(() => tip.opened, 3000)
        compare(tip.text, "People you saved")
        verify(Qt.colorEqual(tip.background.color, VelmorTheme.inverseSurface))
        verify(Qt.colorEqual(tip.contentItem.color, VelmorTheme.onInverseSurface))
        compare(tip.contentItem.font.family, VelmorType.body)
        mouseMove(app, 400, 100)
        tryVerify(() => !tip.visible, 3000)
    }

    function test_destinations_take_tab_focus_and_enter() {
        const app = makeApp(1280)
        const first = findChild(app, "railDest0")
        first.forceActiveFocus(Qt.TabFocusReason)
        verify(findChild(first, "focusRing").visible)
        keyClick(Qt.Key_Tab)
        const second = findChild(app, "railDest1")
        verify(second.activeFocus)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Return)
        compare(Shell.router.location, "/nearby")
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Space)
        compare(Shell.router.location, "/settings")

        const narrow = makeApp(600)
        const dest = findChild(narrow, "barDest1")
        dest.forceActiveFocus(Qt.TabFocusReason)
        verify(findChild(dest, "focusRing").visible)
        keyClick(Qt.Key_Enter)
        compare(Shell.router.location, "/contacts")
    }
}
