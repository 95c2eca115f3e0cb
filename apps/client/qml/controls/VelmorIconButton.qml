import QtQuick
import QtQuick.Templates as T
import Velmor

// A round icon-only button (40 × 40, icon 24 in on-surface-variant); `tip` shows as a tooltip.
T.AbstractButton {
    id: control
    property string iconName: ""
    property bool filled: false
    property string tip: ""
    property color iconColor: VelmorTheme.onSurfaceVariant

    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.StrongFocus
    Accessible.name: tip.length > 0 ? tip : icon
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: width / 2
        color: VelmorTheme.alpha(VelmorTheme.onSurface, control.down ? 12 : control.hovered ? 8 : 0)
        VelmorFocusRing { target: control; cornerRadius: control.width / 2 }
    }
    contentItem: VelmorIcon {
        name: control.iconName
        filled: control.filled
        size: 24
        color: control.enabled ? control.iconColor : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
    }
    VelmorToolTip {
        visible: control.tip.length > 0 && control.hovered
        text: control.tip
    }
}
