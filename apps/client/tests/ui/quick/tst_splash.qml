import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "FirstRunSplash"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    Component {
        id: gateComponent
        WelcomeFlightGate { }
    }
    Component {
        id: dialogComponent
        VelmorDialog {
            id: dialog
            objectName: "dialogUnder"
            property int presses: 0
            title: "Beneath"
            width: 400
            height: 240
            contentItem: Rectangle {
                objectName: "dialogTarget"
                color: "red"
                TapHandler { onTapped: dialog.presses++ }
            }
        }
    }

    function test_first_run_plays_and_skip_stores_the_flag() {
        const gateState = TestShell.newGate("first.run", false)
        const gate = createTemporaryObject(gateComponent, testCase, { gate: gateState })
        verify(gate.visible)  // a still frame while the flag is read
        const flight = findChild(gate.contentItem.parent, "welcomeFlight") || gate.contentItem
        verify(!flight.playing)
        TestShell.startGate(gateState)
        verify(flight.playing)
        const skip = findChild(flight, "skipButton")
        verify(!skip.visible)  // not in the first 12 %
        tryCompare(skip, "visible", true, 2000)
        mouseClick(skip)
        tryCompare(gateState, "covering", false)
        compare(TestShell.stored("first.run"), "1")
        verify(!gate.visible)
    }

    function test_played_to_the_end_stores_the_flag() {
        const gateState = TestShell.newGate("played.run", false)
        const gate = createTemporaryObject(gateComponent, testCase, { gate: gateState })
        TestShell.startGate(gateState)
        const flight = gate.contentItem
        verify(flight.playing)
        flight.completeAnimation()
        tryCompare(gateState, "covering", false)
        compare(TestShell.stored("played.run"), "1")
    }

    function test_later_run_shows_only_the_still_frame_until_read() {
        const gateState = TestShell.newGate("later.run", true)
        const gate = createTemporaryObject(gateComponent, testCase, { gate: gateState })
        verify(gate.visible)
        verify(!gate.contentItem.playing)
        TestShell.startGate(gateState)
        tryCompare(gate, "visible", false)
    }

    function test_dialog_beneath_is_neither_seen_nor_reached() {
        const gateState = TestShell.newGate("cover.run", true)  // covering until read
        const gate = createTemporaryObject(gateComponent, testCase, { gate: gateState })
        const dialog = createTemporaryObject(dialogComponent, testCase)
        dialog.open()
        tryCompare(dialog, "opened", true)
        const target = findChild(dialog, "dialogTarget")
        waitForRendering(testCase)
        const image = grabImage(testCase)
        const c = target.mapToItem(testCase, target.width / 2, target.height / 2)
        const pixel = image.pixel(c.x, c.y)
        verify(!Qt.colorEqual(pixel, "red"), "the dialog shows through the splash")
        mouseClick(testCase, c.x, c.y)
        compare(dialog.presses, 0)
        keyClick(Qt.Key_Escape)
        verify(dialog.opened)  // Escape does not reach it either

        TestShell.startGate(gateState)  // flag read: the splash goes
        tryCompare(gate, "visible", false)
        mouseClick(testCase, c.x, c.y)
        compare(dialog.presses, 1)
    }
}
