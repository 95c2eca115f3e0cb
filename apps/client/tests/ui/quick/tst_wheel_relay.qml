import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "WheelRelay"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    // A chat list long enough to scroll.
    Component {
        id: longList
        ListView {
            objectName: "chatList"
            property string pageName
            property var params
            model: 200
            delegate: Rectangle { width: ListView.view.width; height: 48; color: index % 2 ? "#eee" : "#ddd" }
        }
    }
    Component {
        id: shellComponent
        HomeShell { }
    }

    function makeShell(w) {
        TestShell.setSession(2)
        Shell.router.go("/chats")
        const shell = createTemporaryObject(shellComponent, testCase,
                                            { width: w, height: 720, pageComponents: { "ChatsPage": longList } })
        verify(shell)
        waitForRendering(shell)
        return shell
    }

    function test_wheel_over_the_rail_scrolls_the_chat_list() {
        const shell = makeShell(1280)
        const list = findChild(shell, "chatList")
        verify(list)
        compare(list.contentY, 0)
        const rail = findChild(shell, "rail")
        mouseWheel(rail, rail.width / 2, rail.height - 40, 0, -120)
        verify(list.contentY > 0)
        const y = list.contentY
        mouseWheel(rail, rail.width / 2, rail.height - 40, 0, 120)
        verify(list.contentY < y)
    }

    function test_wheel_over_a_list_is_left_to_the_list() {
        const shell = makeShell(1280)
        const list = findChild(shell, "chatList")
        const p = list.mapToItem(shell, 100, 100)
        const relay = findChild(shell, "wheelRelay")
        verify(VelmorUi.scrollingViewAt(shell, relay, p.x, p.y))
        const rail = findChild(shell, "rail")
        const q = rail.mapToItem(shell, rail.width / 2, rail.height - 40)
        verify(!VelmorUi.scrollingViewAt(shell, relay, q.x, q.y))
        verify(!VelmorUi.relayWheel(shell, findChild(shell, "branchArea"), relay, p.x, p.y, Qt.point(0, -120), Qt.point(0, 0)))
    }

    function test_no_relay_in_the_narrow_layout() {
        const shell = makeShell(800)
        const list = findChild(shell, "chatList")
        const bar = findChild(shell, "bottomBar")
        mouseWheel(bar, bar.width / 2, bar.height / 2, 0, -120)
        compare(list.contentY, 0)
    }
}
