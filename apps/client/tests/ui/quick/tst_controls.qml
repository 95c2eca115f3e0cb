import QtQuick
import QtQuick.Controls as T
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "Controls"
    width: 600
    height: 600
    when: windowShown
    visible: true

    Component {
        id: gallery
        Column {
            spacing: 8
            width: 400
            property alias start: start
            property alias sw: sw
            property alias segmented: segmented
            property alias filter: filter
            property alias input: input
            property alias tile: tile
            property alias fab: fab
            property alias topBar: topBar
            property alias radios: radios
            VelmorTextButton { id: start; objectName: "start"; text: "Start" }
            VelmorSwitch { id: sw; objectName: "switch"; text: "Read receipts" }
            VelmorSegmentedButton { id: segmented; objectName: "segmented"; width: 300; segments: ["System", "Light", "Dark"] }
            VelmorFilterChip { id: filter; objectName: "filter"; text: "Unread" }
            VelmorInputChip { id: input; objectName: "input"; text: "ann" }
            VelmorListTile { id: tile; objectName: "tile"; width: 400; title: "Linked devices"; subtitle: "2 devices"; leadingIcon: "devices"; trailingIcon: "chevron_right" }
            VelmorFab { id: fab; objectName: "fab"; iconName: "edit"; tip: "New chat" }
            VelmorTopBar { id: topBar; objectName: "topBar"; width: 400; title: "Settings"; showBack: true }
            VelmorRadioList { id: radios; objectName: "radios"; width: 400; options: ["Off", "1 hour", { label: "1 day", subtitle: "Messages go after a day" }] }
        }
    }

    function ringOf(item) { return findChild(item, "focusRing") }

    function test_tab_reaches_every_control_and_shows_its_ring() {
        const g = createTemporaryObject(gallery, testCase)
        g.start.forceActiveFocus(Qt.TabFocusReason)
        verify(ringOf(g.start).visible)
        const order = [g.sw, findChild(g.segmented, "segment0"), findChild(g.segmented, "segment1"),
                       findChild(g.segmented, "segment2"), g.filter, g.input, g.tile, g.fab,
                       findChild(g.topBar, "backButton"), findChild(g.radios, "option0")]
        for (let i = 0; i < order.length; i++) {
            keyClick(Qt.Key_Tab)
            verify(order[i].activeFocus, "Tab step " + i + " reaches " + order[i].objectName)
            const ring = ringOf(order[i])
            verify(ring !== null && ring.visible, "ring of " + order[i].objectName)
            verify(Qt.colorEqual(ring.border.color, VelmorTheme.focusRing))
        }
        // A mouse click gives focus without the ring.
        mouseClick(g.tile)
        verify(!ringOf(g.tile).visible)
    }

    function test_switch_toggles_with_space_and_enter_in_theme_colours() {
        const g = createTemporaryObject(gallery, testCase)
        const track = findChild(g.sw, "track")
        const thumb = findChild(g.sw, "thumb")
        verify(!g.sw.checked)
        verify(Qt.colorEqual(track.color, VelmorTheme.alpha(VelmorTheme.outline, 45)))
        verify(Qt.colorEqual(track.border.color, VelmorTheme.outline))
        verify(Qt.colorEqual(thumb.color, VelmorTheme.surfaceContainerHighest))
        g.sw.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        verify(g.sw.checked)
        verify(Qt.colorEqual(thumb.color, VelmorTheme.onPrimary))
        tryVerify(() => Qt.colorEqual(track.color, VelmorTheme.primary), 1000)
        verify(Qt.colorEqual(track.border.color, "transparent"))
        keyClick(Qt.Key_Return)
        verify(!g.sw.checked)
        keyClick(Qt.Key_Enter)
        verify(g.sw.checked)
    }

    SignalSpy { id: segmentSpy; signalName: "activated" }

    function test_segmented_button_moves_with_arrows_and_chooses_with_enter() {
        const g = createTemporaryObject(gallery, testCase)
        segmentSpy.target = g.segmented
        segmentSpy.clear()
        compare(g.segmented.currentIndex, 0)
        verify(findChild(g.segmented, "segment0").selected)
        findChild(g.segmented, "segment0").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        verify(findChild(g.segmented, "segment1").activeFocus)
        compare(g.segmented.currentIndex, 0)
        keyClick(Qt.Key_Return)
        compare(g.segmented.currentIndex, 1)
        compare(segmentSpy.count, 1)
        compare(segmentSpy.signalArguments[0][0], 1)
        keyClick(Qt.Key_Right)
        keyClick(Qt.Key_Space)
        compare(g.segmented.currentIndex, 2)
        verify(!findChild(g.segmented, "segment1").selected)
        mouseClick(findChild(g.segmented, "segment0"))
        compare(g.segmented.currentIndex, 0)
    }

    SignalSpy { id: removedSpy; signalName: "removed" }
    SignalSpy { id: chipClickSpy; signalName: "clicked" }

    function test_filter_chip_toggles_and_input_chip_removes() {
        const g = createTemporaryObject(gallery, testCase)
        const bg = findChild(g.filter, "chipBackground")
        verify(Qt.colorEqual(bg.color, VelmorTheme.surfaceContainer))
        g.filter.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        verify(g.filter.checked)
        verify(Qt.colorEqual(bg.color, VelmorTheme.primaryContainer))
        keyClick(Qt.Key_Return)
        verify(!g.filter.checked)

        removedSpy.target = g.input
        removedSpy.clear()
        chipClickSpy.target = g.input
        chipClickSpy.clear()
        verify(!g.input.checkable)
        g.input.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Delete)
        compare(removedSpy.count, 1)
        keyClick(Qt.Key_Backspace)
        compare(removedSpy.count, 2)
        mouseClick(findChild(g.input, "removeButton"))
        compare(removedSpy.count, 3)
        compare(chipClickSpy.count, 0)
        verify(!findChild(g.filter, "removeButton").visible)
    }

    SignalSpy { id: clickSpy; signalName: "clicked" }

    function test_list_tile_shows_its_parts_and_activates_by_keyboard() {
        const g = createTemporaryObject(gallery, testCase)
        compare(findChild(g.tile, "title").text, "Linked devices")
        compare(findChild(g.tile, "subtitle").text, "2 devices")
        verify(findChild(g.tile, "leading").visible)
        verify(findChild(g.tile, "trailing").visible)
        clickSpy.target = g.tile
        clickSpy.clear()
        g.tile.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Enter)
        compare(clickSpy.count, 3)
        g.tile.subtitle = ""
        verify(!findChild(g.tile, "subtitle").visible)
        g.tile.leadingIcon = ""
        verify(!findChild(g.tile, "leading").visible)
    }

    function test_fab_and_top_bar() {
        const g = createTemporaryObject(gallery, testCase)
        verify(Qt.colorEqual(findChild(g.fab, "fabBody").color, VelmorTheme.primary))
        compare(g.fab.width, 56)
        compare(g.fab.elevation, 2)
        clickSpy.target = g.fab
        clickSpy.clear()
        g.fab.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Enter)
        compare(clickSpy.count, 1)

        compare(findChild(g.topBar, "title").text, "Settings")
        compare(findChild(g.topBar, "title").font.weight, 600)
        verify(Qt.colorEqual(g.topBar.color, VelmorTheme.surface))
        const back = findChild(g.topBar, "backButton")
        verify(back.visible)
        backSpy.target = g.topBar
        backSpy.clear()
        back.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(backSpy.count, 1)
        g.topBar.showBack = false
        verify(!back.visible)
        verify(!findChild(g.topBar, "scrollShadow").visible)
        g.topBar.scrolledUnder = true
        verify(findChild(g.topBar, "scrollShadow").visible)
    }
    SignalSpy { id: backSpy; signalName: "back" }

    Component {
        id: progressComponent
        Column {
            property alias linear: linear
            property alias circular: circular
            VelmorLinearProgress { id: linear; width: 200; value: 0.25 }
            VelmorCircularProgress { id: circular; indeterminate: false; value: 0.5 }
        }
    }

    function test_progress_indicators_show_their_value() {
        const p = createTemporaryObject(progressComponent, testCase)
        const bar = findChild(p.linear, "bar")
        verify(bar.visible)
        compare(bar.width, 50)
        verify(Qt.colorEqual(bar.color, VelmorTheme.primary))
        p.linear.value = 1
        compare(bar.width, 200)
        p.linear.indeterminate = true
        verify(!bar.visible)
        compare(p.circular.shownValue, 0.5)
        p.circular.value = 3
        compare(p.circular.shownValue, 1)
        verify(!p.circular.running)
        p.circular.indeterminate = true
        verify(p.circular.running)
        verify(Qt.colorEqual(p.circular.color, VelmorTheme.primary))
    }

    Component {
        id: menuComponent
        Item {
            anchors.fill: parent
            property alias opener: opener
            property alias menu: menu
            property string chosen: ""
            VelmorTextButton { id: opener; x: 20; y: 20; text: "More" }
            VelmorMenu {
                id: menu
                VelmorMenuItem { text: "Copy"; iconName: "content_copy"; onTriggered: parent.parent.chosen = "copy" }
                VelmorMenuItem { text: "Delete"; destructive: true; onTriggered: menu.parent.chosen = "delete" }
            }
        }
    }

    function test_menu_opens_at_the_pointer_closes_on_escape_and_gives_focus_back() {
        const m = createTemporaryObject(menuComponent, testCase)
        m.opener.forceActiveFocus(Qt.TabFocusReason)
        m.menu.openAt(m, 150, 120)
        tryVerify(() => m.menu.opened)
        compare(m.menu.x, 150)
        compare(m.menu.y, 120)
        verify(Qt.colorEqual(findChild(m.menu.background, "menuBackground") ?? m.menu.background.color,
                             m.menu.background.color))
        verify(Qt.colorEqual(m.menu.background.color, VelmorTheme.surfaceContainerHighest))
        compare(m.menu.background.radius, 12)
        verify(!m.opener.activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !m.menu.visible)
        verify(m.opener.activeFocus)

        m.menu.openAt(m, 40, 40)
        tryVerify(() => m.menu.opened)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        tryVerify(() => !m.menu.visible)
        compare(m.chosen, "delete")
        verify(m.opener.activeFocus)
    }

    Component {
        id: menuSheetComponent
        Item {
            anchors.fill: parent
            property alias opener: opener
            property alias menu: menu
            property alias sheet: sheet
            VelmorTextButton { id: opener; x: 20; y: 20; text: "More" }
            VelmorMenu {
                id: menu
                VelmorMenuItem { text: "Safety number"; onTriggered: sheet.open() }
            }
            VelmorBottomSheet {
                id: sheet
                Column {
                    width: parent.width
                    VelmorListTile { width: parent.width; title: "Compare this number" }
                }
            }
        }
    }

    // The sheet an entry opens keeps the keyboard once the menu has gone: Escape closes it, and
    // the focus is back where the menu was opened from.
    function test_a_sheet_opened_from_a_menu_keeps_the_focus() {
        const m = createTemporaryObject(menuSheetComponent, testCase)
        m.opener.forceActiveFocus(Qt.TabFocusReason)
        m.menu.openAt(m.opener, 0, m.opener.height)
        tryVerify(() => m.menu.opened)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        tryVerify(() => !m.menu.visible && m.sheet.opened)
        verify(!m.opener.activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !m.sheet.visible)
        verify(m.opener.activeFocus)
    }

    Component {
        id: sheetComponent
        Item {
            anchors.fill: parent
            property alias opener: opener
            property alias sheet: sheet
            VelmorTextButton { id: opener; x: 20; y: 20; text: "Open" }
            VelmorBottomSheet {
                id: sheet
                Column {
                    width: parent.width
                    VelmorListTile { objectName: "sheetTile"; width: parent.width; title: "Mute for 1 hour" }
                }
            }
        }
    }

    function test_bottom_sheet_has_a_handle_and_scrim_closes_on_escape_and_returns_focus() {
        const s = createTemporaryObject(sheetComponent, testCase)
        s.opener.forceActiveFocus(Qt.TabFocusReason)
        s.sheet.open()
        tryVerify(() => s.sheet.opened)
        const handle = findChild(s.sheet.background, "dragHandle")
        verify(handle !== null)
        verify(Qt.colorEqual(handle.color, VelmorTheme.alpha(VelmorTheme.outline, 55)))
        verify(Qt.colorEqual(findChild(s.sheet.background, "sheetBackground").color, VelmorTheme.surfaceContainerHighest))
        verify(s.sheet.modal && s.sheet.dim)
        // The sheet sits on the bottom edge.
        compare(s.sheet.y + s.sheet.height, testCase.height)
        keyClick(Qt.Key_Tab)
        verify(findChild(s.sheet.contentItem, "sheetTile").activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !s.sheet.visible)
        verify(s.opener.activeFocus)

        s.sheet.open()
        tryVerify(() => s.sheet.opened)
        mouseClick(testCase, testCase.width / 2, 5)  // on the scrim
        tryVerify(() => !s.sheet.visible)
        verify(s.opener.activeFocus)
    }

    function test_bottom_sheet_closes_when_dragged_down() {
        const s = createTemporaryObject(sheetComponent, testCase)
        s.sheet.open()
        tryVerify(() => s.sheet.opened)
        const handle = findChild(s.sheet.background, "dragHandle")
        mouseDrag(handle, handle.width / 2, handle.height / 2, 0, 8)
        tryVerify(() => s.sheet.opened && s.sheet.dragOffset === 0)
        mouseDrag(handle, handle.width / 2, handle.height / 2, 0, 200)
        tryVerify(() => !s.sheet.visible)
    }

    SignalSpy { id: radioSpy; signalName: "activated" }

    function test_radio_list_moves_with_arrows_and_chooses_with_space_or_enter() {
        const g = createTemporaryObject(gallery, testCase)
        radioSpy.target = g.radios
        radioSpy.clear()
        compare(g.radios.currentIndex, -1)
        verify(!findChild(findChild(g.radios, "option0"), "dot").visible)
        findChild(g.radios, "option0").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Down)
        verify(findChild(g.radios, "option1").activeFocus)
        keyClick(Qt.Key_Space)
        compare(g.radios.currentIndex, 1)
        verify(findChild(findChild(g.radios, "option1"), "dot").visible)
        verify(Qt.colorEqual(findChild(findChild(g.radios, "option1"), "indicator").border.color, VelmorTheme.primary))
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Enter)
        compare(g.radios.currentIndex, 2)
        verify(!findChild(findChild(g.radios, "option1"), "dot").visible)
        compare(radioSpy.count, 2)
        keyClick(Qt.Key_Up)
        keyClick(Qt.Key_Up)
        verify(findChild(g.radios, "option0").activeFocus)
    }

    Component {
        id: searchComponent
        VelmorSearchField { width: 300; hint: "Search people" }
    }
    SignalSpy { id: clearedSpy; signalName: "cleared" }

    function test_the_search_fields_clear_button_is_a_keyboard_control() {
        const f = createTemporaryObject(searchComponent, testCase)
        const clear = findChild(f, "clearButton")
        verify(!clear.visible)
        f.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_A)
        verify(clear.visible)
        clearedSpy.target = f
        clearedSpy.clear()
        keyClick(Qt.Key_Tab)
        verify(clear.activeFocus)
        verify(findChild(clear, "focusRing").visible)
        keyClick(Qt.Key_Space)
        compare(clearedSpy.count, 1)
        mouseClick(clear)
        compare(clearedSpy.count, 2)
        compare(f.text, "a")  // the field does not clear itself
    }

    function test_disabled_controls_are_dimmed_skipped_by_tab_and_inert() {
        const g = createTemporaryObject(gallery, testCase)
        g.sw.enabled = false
        g.filter.enabled = false
        tryVerify(() => Qt.colorEqual(findChild(g.sw, "track").color, VelmorTheme.alpha(VelmorTheme.onSurface, 12)), 1000)
        // A chip keeps its surface-container background when disabled.
        verify(Qt.colorEqual(findChild(g.filter, "chipBackground").color, VelmorTheme.surfaceContainer))
        const label = findChild(g.filter, "chipLabel").color
        const dim = VelmorTheme.alpha(VelmorTheme.onSurface, 38)
        verify(Math.abs(label.a - dim.a) < 0.01 && Math.abs(label.r - dim.r) < 0.01 && Math.abs(label.b - dim.b) < 0.01)
        g.start.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Tab)
        verify(findChild(g.segmented, "segment0").activeFocus)
        mouseClick(g.sw)
        mouseClick(g.filter)
        verify(!g.sw.checked)
        verify(!g.filter.checked)
    }
}
