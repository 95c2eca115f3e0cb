import QtQuick
import QtQuick.Controls as T
import Velmor

// Dialog on surface-container-highest with corners of radius 16. Escape closes it, and the focus
// goes back to where it was before it opened.
T.Dialog {
    id: control
    property Item _returnFocusTo: null
    onAboutToShow: {
        const holder = parent ? parent.Window : null
        _returnFocusTo = holder && holder.activeFocusItem ? holder.activeFocusItem : null
    }
    onClosed: {
        if (_returnFocusTo && _returnFocusTo.visible) _returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
        _returnFocusTo = null
    }
    modal: true
    anchors.centerIn: T.Overlay.overlay
    padding: 24
    topPadding: 20
    width: Math.min(parent ? parent.width - 48 : 420, 420)

    T.Overlay.modal: Rectangle { color: VelmorTheme.alpha(VelmorTheme.scrim, 40) }

    background: Rectangle {
        radius: 16
        color: VelmorTheme.surfaceContainerHighest
    }
    header: VelmorText {
        textFormat: Text.PlainText
        visible: control.title.length > 0
        text: control.title
        role: "titleLarge"
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        wrapMode: Text.Wrap
    }
}
