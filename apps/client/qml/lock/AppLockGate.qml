import QtQuick
import QtQuick.Controls as T
import Velmor

// The lock layer: while signed in and locked (or while the lock state is still being read) an
// opaque page covers every page, dialog and popup beneath it, and takes every click and key.
// Only the first-run splash lies above it.
T.Popup {
    id: layer
    objectName: "appLockGate"
    parent: T.Overlay.overlay
    x: 0
    y: 0
    z: 999000
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    dim: false
    focus: true
    closePolicy: T.Popup.NoAutoClose
    readonly property var gate: AppLock.gate
    visible: gate !== null && gate.covering
    background: null
    enter: null
    exit: null

    Component.onCompleted: if (gate !== null) gate.start()

    contentItem: LockScrim {
        id: scrim
        gate: layer.gate
        prompt: AppLock.prompt
        focus: true
    }

    // A popup opened beneath takes the focus; the lock takes it back while it covers.
    Connections {
        target: layer.contentItem ? layer.contentItem.Window.window : null
        enabled: layer.visible
        function onActiveFocusItemChanged() {
            if (!layer.visible || !layer.contentItem) return
            const w = layer.contentItem.Window.window
            const item = w ? w.activeFocusItem : null
            if (!scrim.holds(item)) scrim.takeFocus()
        }
    }
    onVisibleChanged: if (visible) scrim.takeFocus()
}
