import QtQuick
import QtQuick.Templates as T
import Velmor

// A pop-up menu on surface-container-highest, corners 12. `openAt` places it at a point of an item
// (the pointer's place from a tap handler); `openAtPointer` at the mouse cursor. Up and Down move
// between items, Space or Enter triggers one, Escape closes; the focus goes back to where it was.
T.Menu {
    id: menu
    property Item _returnFocusTo: null

    function openAt(item, x, y) { popup(item, x, y) }
    function openAtPointer() { popup() }

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    topPadding: 8
    bottomPadding: 8
    margins: 8
    overlap: 1
    modal: false
    focus: true

    delegate: VelmorMenuItem {}

    contentItem: ListView {
        implicitHeight: contentHeight
        implicitWidth: 200
        model: menu.contentModel
        interactive: Window.window ? contentHeight + menu.topPadding + menu.bottomPadding > menu.height : false
        clip: true
        currentIndex: menu.currentIndex
        keyNavigationEnabled: true
    }
    background: Rectangle {
        objectName: "menuBackground"
        implicitWidth: 200
        implicitHeight: 48
        radius: 12
        color: VelmorTheme.surfaceContainerHighest
        border.width: 1
        border.color: VelmorTheme.alpha(VelmorTheme.outline, 45)
    }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 100 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 80 } }

    onAboutToShow: {
        const holder = parent ? parent.Window : null
        _returnFocusTo = holder && holder.activeFocusItem ? holder.activeFocusItem : null
    }
    onClosed: {
        // A sheet or dialog the chosen entry opened holds the focus by now, and keeps it.
        const holder = parent ? parent.Window : null
        if (_returnFocusTo && _returnFocusTo.visible && !inOpenPopup(holder ? holder.activeFocusItem : null))
            _returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
        _returnFocusTo = null
    }
    function inOpenPopup(item) {
        for (let i = item; i; i = i.parent)
            if (i === T.Overlay.overlay) return true
        return false
    }
}
