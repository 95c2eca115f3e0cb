import QtQuick
import Velmor

// The chats branch's own frame. Narrow: the list and the open conversation share one stack. Wide
// (from 900 px): the list in a 360 px column, a hairline, then the conversation or "Select a chat".
Item {
    id: split
    objectName: "chatsSplitShell"
    property var pageComponents: null
    readonly property bool wide: VelmorUi.isWide(width)
    readonly property bool conversationOpen: Shell.router.path.startsWith("/chats/")

    function componentFor(name) {
        if (pageComponents && pageComponents[name] !== undefined) return pageComponents[name]
        return Routes.component(name)
    }

    Loader {
        id: listColumn
        objectName: "chatListColumn"
        active: split.wide
        visible: active
        width: 360
        height: parent.height
        sourceComponent: split.componentFor("ChatsPage")
        onLoaded: if (item.pageName !== undefined) item.pageName = "ChatsPage"
    }
    Rectangle {
        objectName: "splitDivider"
        visible: split.wide
        x: 360
        width: 1
        height: parent.height
        color: VelmorTheme.alpha(VelmorTheme.outline, 35)
    }
    Item {
        id: detail
        x: split.wide ? 361 : 0
        width: split.width - x
        height: split.height
        RouteStack {
            objectName: "chatsStack"
            anchors.fill: parent
            visible: !split.wide || split.conversationOpen
            branchIndex: 0
            firstPage: split.wide ? 1 : 0
            pageComponents: split.pageComponents
        }
        Rectangle {
            anchors.fill: parent
            visible: split.wide && !split.conversationOpen
            color: VelmorTheme.surface
            VelmorEmptyState {
                objectName: "selectChat"
                anchors.centerIn: parent
                width: Math.min(parent.width, 424)
                title: "Select a chat"
                message: "Your conversations are on the left."
                icon: "inbox"
            }
        }
    }
}
