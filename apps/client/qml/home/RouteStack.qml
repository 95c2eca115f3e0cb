import QtQuick
import QtQuick.Controls as T
import Velmor

// The page stack of one branch, kept in step with the branch's location.
T.StackView {
    id: stack
    required property int branchIndex
    property var pageComponents: null  // name -> Component; the route table's when null
    property var keys: []
    // Pages of the branch before this one are shown elsewhere (the wide chats shell's list column).
    property int firstPage: 0

    function componentFor(name) {
        if (pageComponents && pageComponents[name] !== undefined) return pageComponents[name]
        const screen = Routes.component(name)
        return screen !== null ? screen : placeholder
    }

    function sync() {
        const pages = Shell.router.pagesForBranch(branchIndex).slice(firstPage)
        let common = 0
        while (common < keys.length && common < pages.length && keys[common] === pages[common].key) common++
        if (common === 0 && depth > 0) clear(T.StackView.Immediate)
        else if (depth > common) pop(get(common - 1, T.StackView.DontLoad))
        const next = keys.slice(0, common)
        for (let i = common; i < pages.length; i++) {
            push(componentFor(pages[i].page), { pageName: pages[i].page, params: pages[i].params },
                 depth === 0 ? T.StackView.Immediate : T.StackView.PushTransition)
            next.push(pages[i].key)
        }
        keys = next
    }

    Component {
        id: placeholder
        PlaceholderPage {}
    }

    Component.onCompleted: sync()
    onFirstPageChanged: sync()
    Connections {
        target: Shell.router
        function onLocationChanged() { stack.sync() }
    }

    // The zoom transition of desktop platforms.
    pushEnter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "scale"; from: 0.92; to: 1; duration: 250; easing.type: Easing.OutCubic }
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 }
        }
    }
    pushExit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 1; duration: 250 } }
    popEnter: Transition { NumberAnimation { property: "scale"; from: 1.04; to: 1; duration: 250; easing.type: Easing.OutCubic } }
    popExit: Transition {
        ParallelAnimation {
            NumberAnimation { property: "scale"; from: 1; to: 0.92; duration: 200 }
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200 }
        }
    }
    replaceEnter: pushEnter
    replaceExit: pushExit
}
