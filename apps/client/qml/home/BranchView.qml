import QtQuick
import Velmor

// One branch of the home shell; made on its first visit and kept alive after.
Item {
    id: branch
    required property int index
    property var pageComponents: null
    property bool visited: false
    Component.onCompleted: if (Shell.router.branch === index) visited = true
    Connections {
        target: Shell.router
        function onLocationChanged() { if (Shell.router.branch === branch.index) branch.visited = true }
    }

    Loader {
        anchors.fill: parent
        active: branch.visited
        sourceComponent: branch.index === 0 ? chats : plain
    }
    Component {
        id: chats
        ChatsSplitShell { pageComponents: branch.pageComponents }
    }
    Component {
        id: plain
        RouteStack { branchIndex: branch.index; pageComponents: branch.pageComponents }
    }
}
