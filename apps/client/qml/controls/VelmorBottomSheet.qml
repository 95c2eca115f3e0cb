import QtQuick
import QtQuick.Templates as T
import Velmor

// A modal bottom sheet: surface-container-highest with top corners of radius 16, a drag handle
// in outline at 55 %, a scrim over the page. Escape, a tap on the scrim or dragging the sheet
// down closes it; the focus then goes back to where it was before it opened.
T.Popup {
    id: sheet
    default property alias content: body.data
    property real maxWidth: 640
    property Item _returnFocusTo: null
    readonly property real dismissDistance: Math.min(120, height * 0.3)

    parent: T.Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, maxWidth) : maxWidth
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    property real dragOffset: 0
    implicitHeight: Math.min(parent ? parent.height * 0.9 : 600, body.childrenRect.height + topPadding + bottomPadding)
    topPadding: 32
    bottomPadding: 16
    leftPadding: 0
    rightPadding: 0

    T.Overlay.modal: Rectangle {
        objectName: "scrim"
        color: VelmorTheme.alpha(VelmorTheme.scrim, 32)
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }

    background: Item {
        clip: true
        transform: Translate { y: sheet.dragOffset }
        Rectangle {
            objectName: "sheetBackground"
            width: parent.width
            height: parent.height + 16
            radius: 16
            color: VelmorTheme.surfaceContainerHighest
        }
        Rectangle {
            id: handle
            objectName: "dragHandle"
            width: 32
            height: 4
            radius: 2
            y: 14
            anchors.horizontalCenter: parent.horizontalCenter
            color: VelmorTheme.alpha(VelmorTheme.outline, 55)
        }
        DragHandler {
            id: drag
            target: null
            xAxis.enabled: false
            onTranslationChanged: sheet.dragOffset = Math.max(0, translation.y)
            onActiveChanged: {
                if (active) return
                if (sheet.dragOffset > sheet.dismissDistance) sheet.close()
                else sheet.dragOffset = 0
            }
        }
    }

    contentItem: Item {
        implicitHeight: body.childrenRect.height
        transform: Translate { y: sheet.dragOffset }
        Item {
            id: body
            width: parent.width
            height: childrenRect.height
        }
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 120 }
    }

    onAboutToShow: {
        dragOffset = 0
        const holder = parent ? parent.Window : null
        _returnFocusTo = holder && holder.activeFocusItem ? holder.activeFocusItem : null
        // Opened from a menu's entry: the focus goes back to where that menu was opened from.
        for (let i = _returnFocusTo; i; i = i.parent) {
            if (i.menu && i.menu._returnFocusTo !== undefined) {
                _returnFocusTo = i.menu._returnFocusTo
                break
            }
        }
    }
    onClosed: {
        dragOffset = 0
        if (_returnFocusTo && _returnFocusTo.visible) _returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
        _returnFocusTo = null
    }
}
