import QtQuick
import Velmor

// A person's, group's or channel's picture, or its fallback (initials, group or megaphone icon).
Item {
    id: root
    property string displayName: ""
    property string userId: ""
    property string conversationId: ""
    property real radius: 20
    property bool group: false
    property bool channel: false

    // The picture source: a conversation's when an id is given, else the person's; groups and
    // channels without a conversation id have none.
    readonly property string pictureSource: conversationId.length > 0
        ? "image://velmor-avatar/conversation/" + encodeURIComponent(conversationId)
        : (userId.length === 0 || group || channel) ? ""
        : "image://velmor-avatar/user/" + encodeURIComponent(userId)
    readonly property bool showsPicture: picture.status === Image.Ready && picture.sourceSize.width > 0

    implicitWidth: radius * 2
    implicitHeight: radius * 2

    Rectangle {
        id: shape
        anchors.fill: parent
        radius: root.channel ? Math.max(8, Math.min(14, 0.42 * root.radius)) : root.radius
        color: root.channel ? VelmorTheme.tertiaryContainer : VelmorTheme.alpha(VelmorTheme.primary, 14)
        clip: true

        VelmorIcon {
            visible: !root.showsPicture && (root.channel || root.group)
            anchors.centerIn: parent
            name: root.channel ? "campaign" : "group"
            size: root.radius
            color: root.channel ? VelmorTheme.onTertiaryContainer : VelmorTheme.primary
        }
        Text {
            visible: !root.showsPicture && !root.channel && !root.group
            anchors.centerIn: parent
            text: VelmorUi.initials(root.displayName, false)
            textFormat: Text.PlainText
            font.family: VelmorType.body
            font.pixelSize: 0.7 * root.radius
            font.weight: 600
            color: VelmorTheme.primary
        }
        Image {
            id: picture
            anchors.fill: parent
            source: root.pictureSource
            asynchronous: true
            cache: false
            fillMode: Image.PreserveAspectCrop
            // Anchored slightly above centre.
            verticalAlignment: Image.AlignTop
            visible: root.showsPicture
        }
    }
}
