import QtQuick
import QtQuick.Controls as T
import Velmor

// Filled text field: surface-container-highest fill, corners 12, outline at 70 % (primary 1.5
// wide while focused), inner spacing 16 × 14, a floating label at the start; `leadingIcon` puts
// an icon (20) in front of the text and the label.
T.TextField {
    id: control
    property string label: ""
    property bool dense: false
    property real cornerRadius: 12
    property color fillColor: VelmorTheme.surfaceContainerHighest
    property color idleBorder: VelmorTheme.alpha(VelmorTheme.outline, 70)
    property color focusBorder: VelmorTheme.primary
    property string leadingIcon: ""
    readonly property bool floating: control.activeFocus || control.text.length > 0

    implicitHeight: dense ? 44 : (label.length > 0 ? 60 : 52)
    implicitWidth: 280
    leftPadding: leadingIcon.length > 0 ? 44 : 16
    rightPadding: 16
    topPadding: label.length > 0 ? 24 : (dense ? 10 : 14)
    bottomPadding: label.length > 0 ? 8 : (dense ? 10 : 14)
    font.family: VelmorType.body
    font.pixelSize: 16
    color: VelmorTheme.onSurface
    selectionColor: VelmorTheme.alpha(VelmorTheme.primary, 35)
    selectedTextColor: VelmorTheme.onSurface
    placeholderTextColor: VelmorTheme.onSurfaceVariant
    verticalAlignment: TextInput.AlignVCenter

    VelmorIcon {
        objectName: "leadingIcon"
        visible: control.leadingIcon.length > 0
        name: control.leadingIcon
        size: 20
        x: 14
        anchors.verticalCenter: parent.verticalCenter
    }
    T.Label {
        visible: control.label.length > 0
        text: control.label
        textFormat: Text.PlainText
        x: control.leftPadding
        y: control.floating ? 8 : (control.height - height) / 2
        font.family: VelmorType.body
        font.pixelSize: control.floating ? 12 : 16
        color: control.activeFocus ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
        Behavior on y { NumberAnimation { duration: 120 } }
    }

    background: Rectangle {
        radius: control.cornerRadius
        color: control.fillColor
        border.width: control.activeFocus ? 1.5 : 1
        border.color: control.activeFocus ? control.focusBorder : control.idleBorder
    }
}
