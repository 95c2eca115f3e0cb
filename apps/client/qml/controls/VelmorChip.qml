import QtQuick
import QtQuick.Templates as T
import Velmor

// A chip: surface-container background (also when disabled), primary container when selected,
// a border of outline at 45 %, corners 8, the label in label-medium on-surface and an optional
// secondary label in on-primary-container. A filter chip (`checkable`) toggles with Space or
// Enter and shows a check while selected; an input chip (`removable`) has a remove button and is
// removed with Delete or Backspace.
T.AbstractButton {
    id: control
    property string iconName: ""
    property string secondaryText: ""
    property bool removable: false
    readonly property bool selected: checked
    signal removed()

    implicitHeight: 32
    implicitWidth: row.implicitWidth + leftPadding + rightPadding
    leftPadding: (checkable && checked) || iconName.length > 0 ? 8 : 12
    rightPadding: removable ? 6 : 12
    focusPolicy: Qt.StrongFocus
    font.family: VelmorType.body
    font.pixelSize: 12
    font.weight: 500

    function activate() {
        if (checkable) {
            toggle()
            toggled()
        }
        clicked()
    }
    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()
    Keys.onDeletePressed: if (removable) removed()
    Keys.onPressed: (event) => {
        if (removable && event.key === Qt.Key_Backspace) {
            removed()
            event.accepted = true
        }
    }

    background: Rectangle {
        objectName: "chipBackground"
        radius: 8
        color: control.checked ? VelmorTheme.primaryContainer : VelmorTheme.surfaceContainer
        border.width: control.checked ? 0 : 1
        border.color: VelmorTheme.alpha(VelmorTheme.outline, 45)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: VelmorTheme.onSurface
            opacity: control.down ? 0.12 : control.hovered ? 0.08 : 0
        }
        VelmorFocusRing { target: control; cornerRadius: 8 }
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            VelmorIcon {
                visible: (control.checkable && control.checked) || control.iconName.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: control.checkable && control.checked ? "check" : control.iconName
                size: 18
                color: control.checked ? VelmorTheme.onPrimaryContainer : VelmorTheme.onSurfaceVariant
            }
            Text {
                objectName: "chipLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                textFormat: Text.PlainText
                font: control.font
                color: control.enabled ? VelmorTheme.onSurface : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
            }
            Text {
                visible: control.secondaryText.length > 0
                anchors.verticalCenter: parent.verticalCenter
                text: control.secondaryText
                textFormat: Text.PlainText
                font: control.font
                color: VelmorTheme.onPrimaryContainer
            }
            T.AbstractButton {
                id: removeButton
                objectName: "removeButton"
                visible: control.removable
                focusPolicy: Qt.NoFocus
                width: 22
                height: 22
                anchors.verticalCenter: parent.verticalCenter
                onClicked: control.removed()
                background: Rectangle {
                    radius: width / 2
                    color: VelmorTheme.alpha(VelmorTheme.onSurface, removeButton.down ? 12 : removeButton.hovered ? 8 : 0)
                }
                contentItem: VelmorIcon { name: "close"; size: 16 }
            }
        }
    }
}
