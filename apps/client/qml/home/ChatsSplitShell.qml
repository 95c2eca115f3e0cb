import QtQuick
import Velmor

// The chats branch's own frame: the chat list and the open conversation share one stack here.
Item {
    id: split
    property var pageComponents: null
    RouteStack {
        anchors.fill: parent
        branchIndex: 0
        pageComponents: split.pageComponents
    }
}
