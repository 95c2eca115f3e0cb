import QtQuick
import QtQuick.Templates as T
import Velmor

// A list row: leading (an icon name or any item), title, subtitle, trailing (an icon name, a
// short text or any item). Corners 10, icons on-surface-variant, text on-surface, inner spacing
// 16 × 4 and at least 10 above and below the text. Activated with a click, Space or Enter.
T.AbstractButton {
    id: control
    property string title: ""
    property string subtitle: ""
    property string leadingIcon: ""
    property Component leading: null
    property string trailingIcon: ""
    property string trailingText: ""
    property Component trailing: null
    property bool destructive: false
    property int subtitleLines: 1
    property bool selected: false
    property int titleWeight: Font.Normal

    focusPolicy: Qt.StrongFocus
    leftPadding: 16
    rightPadding: 16
    topPadding: 4
    bottomPadding: 4
    implicitWidth: 320
    implicitHeight: Math.max(subtitle.length > 0 ? 64 : 48, implicitContentHeight + topPadding + bottomPadding)

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 10
        color: control.selected ? VelmorTheme.alpha(VelmorTheme.primaryContainer, 100)
             : VelmorTheme.alpha(VelmorTheme.onSurface, control.down ? 12 : control.hovered ? 6 : 0)
        VelmorFocusRing { target: control; cornerRadius: 10; anchors.margins: 0 }
    }

    contentItem: Item {
        implicitHeight: Math.max(textColumn.implicitHeight + 20, leadingLoader.implicitHeight, trailingRow.implicitHeight)
        implicitWidth: 280

        Loader {
            id: leadingLoader
            objectName: "leading"
            anchors.verticalCenter: parent.verticalCenter
            active: control.leading !== null || control.leadingIcon.length > 0
            visible: active
            sourceComponent: control.leading !== null ? control.leading : leadingIconComponent
        }
        Component {
            id: leadingIconComponent
            VelmorIcon {
                name: control.leadingIcon
                size: 24
                color: control.destructive ? VelmorTheme.error : VelmorTheme.onSurfaceVariant
            }
        }

        Column {
            id: textColumn
            anchors.left: leadingLoader.visible ? leadingLoader.right : parent.left
            anchors.leftMargin: leadingLoader.visible ? 16 : 0
            anchors.right: trailingRow.visible ? trailingRow.left : parent.right
            anchors.rightMargin: trailingRow.visible ? 16 : 0
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "title"
                width: parent.width
                text: control.title
                textFormat: Text.PlainText
                font.family: VelmorType.body
                font.pixelSize: 16
                font.weight: control.titleWeight
                color: !control.enabled ? VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                     : control.destructive ? VelmorTheme.error : VelmorTheme.onSurface
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                objectName: "subtitle"
                visible: control.subtitle.length > 0
                width: parent.width
                text: control.subtitle
                textFormat: Text.PlainText
                font.family: VelmorType.body
                font.pixelSize: 14
                color: control.enabled ? VelmorTheme.onSurfaceVariant : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                elide: Text.ElideRight
                wrapMode: control.subtitleLines > 1 ? Text.Wrap : Text.NoWrap
                maximumLineCount: control.subtitleLines
            }
        }

        Row {
            id: trailingRow
            objectName: "trailing"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            visible: trailingLoader.active || control.trailingText.length > 0 || control.trailingIcon.length > 0
            Text {
                visible: control.trailingText.length > 0
                anchors.verticalCenter: parent.verticalCenter
                text: control.trailingText
                textFormat: Text.PlainText
                font.family: VelmorType.body
                font.pixelSize: 12
                font.weight: 500
                color: VelmorTheme.onSurfaceVariant
            }
            VelmorIcon {
                visible: control.trailingIcon.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: control.trailingIcon
                size: 24
            }
            Loader {
                id: trailingLoader
                anchors.verticalCenter: parent.verticalCenter
                active: control.trailing !== null
                visible: active
                sourceComponent: control.trailing
            }
        }
    }
}
