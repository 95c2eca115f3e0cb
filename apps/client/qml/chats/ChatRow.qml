import QtQuick
import QtQuick.Templates as T
import Velmor

// One conversation of the chat list: avatar, title (and "Channel"), time, snippet with the pin,
// nearby and unread marks; unread rows carry a bar at the left and stronger text.
T.AbstractButton {
    id: row
    required property string conversationId
    required property string title
    required property string subtitle
    required property string timeLabel
    required property bool unread
    required property bool pinned
    required property bool nearby
    required property bool isGroup
    required property bool isChannel
    required property bool selected
    required property string avatarId
    signal longPressed()

    objectName: "chatRow_" + conversationId
    focusPolicy: Qt.StrongFocus
    implicitHeight: 76
    leftPadding: 16
    rightPadding: 16
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onMenuPressed: longPressed()
    onPressAndHold: longPressed()

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: row.longPressed()
    }

    background: Rectangle {
        color: row.selected ? VelmorTheme.primaryContainer
             : VelmorTheme.alpha(VelmorTheme.onSurface, row.down ? 12 : row.hovered ? 6 : 0)
        Rectangle {
            objectName: "unreadBar"
            visible: row.unread
            width: 4
            height: parent.height
            color: VelmorTheme.primary
        }
        VelmorFocusRing { target: row; cornerRadius: 0 }
    }

    contentItem: Item {
        ProfileAvatar {
            id: avatar
            anchors.verticalCenter: parent.verticalCenter
            width: 48
            height: 48
            radius: 24
            displayName: row.title
            userId: row.isGroup || row.isChannel ? "" : row.avatarId
            conversationId: row.isGroup || row.isChannel ? row.avatarId : ""
            group: row.isGroup
            channel: row.isChannel
        }
        Column {
            anchors.left: avatar.right
            anchors.leftMargin: 16
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Item {
                width: parent.width
                height: titleText.implicitHeight
                Row {
                    anchors.left: parent.left
                    anchors.right: time.left
                    anchors.rightMargin: 8
                    spacing: 6
                    VelmorText {
                        id: titleText
                        objectName: "rowTitle"
                        width: Math.min(implicitWidth, parent.width - (channelTag.visible ? channelTag.width + 6 : 0))
                        role: "titleMedium"
                        text: row.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.weight: row.unread ? Font.Bold : Font.DemiBold
                        color: VelmorTheme.onSurface
                    }
                    VelmorText {
                        id: channelTag
                        visible: row.isChannel
                        anchors.verticalCenter: titleText.verticalCenter
                        role: "labelSmall"
                        text: "Channel"
                        textFormat: Text.PlainText
                        color: VelmorTheme.primary
                    }
                }
                VelmorText {
                    id: time
                    objectName: "rowTime"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    role: "labelMedium"
                    text: row.timeLabel
                    textFormat: Text.PlainText
                    font.weight: row.unread ? Font.Bold : Font.Normal
                    color: row.unread ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
                }
            }
            Row {
                width: parent.width
                spacing: 6
                VelmorText {
                    objectName: "rowSubtitle"
                    width: parent.width - marks.width - 6
                    role: "bodyMedium"
                    text: row.subtitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: row.unread ? VelmorTheme.onSurface : VelmorTheme.onSurfaceVariant
                }
                Row {
                    id: marks
                    spacing: 4
                    anchors.verticalCenter: parent.verticalCenter
                    VelmorIcon { visible: row.pinned; name: "push_pin"; size: 16; color: VelmorTheme.onSurfaceVariant }
                    VelmorIcon { visible: row.nearby; name: "bluetooth"; size: 16; color: VelmorTheme.onSurfaceVariant }
                    Rectangle {
                        objectName: "unreadPill"
                        visible: row.unread
                        width: 20
                        height: 20
                        radius: 10
                        color: VelmorTheme.primary
                        VelmorText {
                            anchors.centerIn: parent
                            role: "labelSmall"
                            text: "1"
                            textFormat: Text.PlainText
                            color: VelmorTheme.onPrimary
                        }
                    }
                }
            }
        }
    }
}
