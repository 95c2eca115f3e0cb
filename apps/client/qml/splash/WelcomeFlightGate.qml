import QtQuick
import QtQuick.Controls as T
import Velmor

// The outermost layer: a popup above every page, dialog and other popup, covering the window
// while the first-run flag is read and while the splash plays. What lies beneath is neither seen
// nor reachable.
T.Popup {
    id: layer
    objectName: "welcomeGate"
    parent: T.Overlay.overlay
    x: 0
    y: 0
    z: 1000000
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    dim: false
    focus: true
    closePolicy: T.Popup.NoAutoClose
    property var gate: Shell.welcomeGate
    visible: layer.gate.covering
    background: null
    enter: null
    exit: null

    contentItem: WelcomeFlight {
        objectName: "welcomeFlight"
        playing: layer.gate.playing
        onDone: layer.gate.finish()
        // Keys go nowhere beneath while the splash covers the window.
        focus: true
        Keys.onPressed: (event) => { event.accepted = true }
    }

    // A popup opened beneath takes the focus; the splash takes it back while it covers.
    Connections {
        target: layer.contentItem ? layer.contentItem.Window.window : null
        enabled: layer.visible
        function onActiveFocusItemChanged() {
            if (layer.visible && layer.contentItem && !layer.contentItem.activeFocus)
                layer.contentItem.forceActiveFocus()
        }
    }
}
