import QtQuick
import QtQuick.Layouts
import Velmor

// The frame of the four main places: a rail on wide windows, a bottom bar on narrow ones (left
// out while a conversation fills a narrow window), and the kept-alive branches.
Item {
    id: shell
    property var pageComponents: null
    readonly property bool wide: VelmorUi.isWide(width)
    readonly property Item branchArea: wide ? branches : null

    Component.onCompleted: Shell.home.noteRoutePath(Shell.router.path)
    Connections {
        target: Shell.router
        function onLocationChanged() { Shell.home.noteRoutePath(Shell.router.path) }
    }

    Rectangle { anchors.fill: parent; color: VelmorTheme.surface }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        NavigationRail {
            id: rail
            objectName: "rail"
            visible: shell.wide
            Layout.fillHeight: true
            destinations: Shell.home.destinations
            current: Shell.router.branch
            onTapped: (index) => Shell.home.tap(index)
        }
        Rectangle {
            visible: shell.wide
            Layout.fillHeight: true
            width: 1
            color: VelmorTheme.alpha(VelmorTheme.outline, 35)
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            StackLayout {
                id: branches
                objectName: "branchArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: Shell.router.branch
                Repeater {
                    model: 4
                    BranchView { pageComponents: shell.pageComponents }
                }
            }
            NavigationBar {
                id: bar
                objectName: "bottomBar"
                visible: !shell.wide && !Shell.router.conversationOpen
                Layout.fillWidth: true
                destinations: Shell.home.destinations
                current: Shell.router.branch
                onTapped: (index) => Shell.home.tap(index)
            }
        }
    }

    // Mouse wheels over parts that do not scroll themselves move the branch's list.
    MouseArea {
        id: wheelRelay
        objectName: "wheelRelay"
        anchors.fill: parent
        z: 1000
        acceptedButtons: Qt.NoButton
        onWheel: (wheel) => {
            if (VelmorUi.scrollingViewAt(shell, wheelRelay, wheel.x, wheel.y)) {
                wheel.accepted = false
                return
            }
            VelmorUi.relayWheel(shell, shell.branchArea, wheelRelay, wheel.x, wheel.y, wheel.angleDelta, wheel.pixelDelta)
            wheel.accepted = true
        }
    }
}
