import QtQuick
import QtQuick.Templates as T
import Velmor

// An on/off switch: track primary when on and outline at 45 % when off (with an outline border);
// thumb on-primary when on and surface-container-highest when off. Space or Enter toggles it.
T.Switch {
    id: control
    implicitWidth: implicitIndicatorWidth + leftPadding + rightPadding
        + (text.length > 0 ? spacing + implicitContentWidth : 0)
    implicitHeight: Math.max(implicitIndicatorHeight, implicitContentHeight) + topPadding + bottomPadding
    padding: 4
    spacing: 12
    font.family: VelmorType.body
    font.pixelSize: 16

    readonly property color trackColor: checked ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.outline, 45)
    readonly property color trackBorder: checked ? "transparent" : VelmorTheme.outline
    readonly property color thumbColor: checked ? VelmorTheme.onPrimary : VelmorTheme.surfaceContainerHighest

    function activate() {
        toggle()
        toggled()
        clicked()
    }
    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()

    indicator: Rectangle {
        id: track
        objectName: "track"
        implicitWidth: 52
        implicitHeight: 32
        x: control.text.length > 0 && control.mirrored ? control.leftPadding
           : control.text.length > 0 ? control.width - width - control.rightPadding : control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.enabled ? control.trackColor : VelmorTheme.alpha(VelmorTheme.onSurface, 12)
        border.width: 2
        border.color: control.enabled ? control.trackBorder : VelmorTheme.alpha(VelmorTheme.onSurface, 12)
        Behavior on color { ColorAnimation { duration: 120 } }

        Rectangle {
            id: thumb
            objectName: "thumb"
            property real side: control.checked || control.down ? 24 : 16
            width: side
            height: side
            radius: side / 2
            x: control.checked ? track.width - width - (track.height - side) / 2 : (track.height - side) / 2
            y: (track.height - height) / 2
            color: control.checked || control.enabled ? control.thumbColor : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
            Behavior on side { NumberAnimation { duration: 120 } }
            border.width: control.checked ? 0 : 1
            border.color: VelmorTheme.outline
        }
        Rectangle {
            anchors.centerIn: thumb
            width: 40
            height: 40
            radius: 20
            color: VelmorTheme.alpha(control.checked ? VelmorTheme.primary : VelmorTheme.onSurface,
                                     control.down ? 12 : control.hovered ? 8 : 0)
        }
        VelmorFocusRing { target: control; anchors.fill: track; cornerRadius: track.radius }
    }
    contentItem: Text {
        leftPadding: control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.mirrored ? 0 : control.indicator.width + control.spacing
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? VelmorTheme.onSurface : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        visible: control.text.length > 0
    }
}
