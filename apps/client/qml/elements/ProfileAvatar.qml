import QtQuick
import Velmor

// A person's, group's or channel's picture, or its fallback (initials, group or megaphone icon).
// A channel is a square with curved corners, everyone else a circle; the picture is decoded at
// the size drawn, cut to that shape and anchored slightly above centre.
Item {
    id: root
    property string displayName: ""
    property string userId: ""
    property string conversationId: ""
    property real radius: 20
    property bool group: false
    property bool channel: false

    readonly property real side: radius * 2
    readonly property real cornerRadius: Math.max(8, Math.min(14, 0.42 * radius))
    readonly property string shapeOptions: "fit=cover,valign=-0.18,"
        + (channel ? "shape=rounded,radius=" + (cornerRadius / side).toFixed(4) : "shape=circle")
    // A conversation's picture when an id is given, else the person's; groups and channels
    // without a conversation id have none.
    readonly property string pictureSource: conversationId.length > 0
        ? "image://velmor/avatar-conversation/" + encodeURIComponent(conversationId) + "/" + shapeOptions
        : (userId.length === 0 || group || channel) ? ""
        : "image://velmor/avatar-user/" + encodeURIComponent(userId) + "/" + shapeOptions
    readonly property bool showsPicture: picture.status === Image.Ready && picture.implicitWidth > 0

    implicitWidth: side
    implicitHeight: side

    Rectangle {
        id: shape
        objectName: "fallback"
        anchors.fill: parent
        visible: !root.showsPicture
        radius: root.channel ? root.cornerRadius : width / 2
        color: root.channel ? VelmorTheme.tertiaryContainer : VelmorTheme.alpha(VelmorTheme.primary, 14)

        VelmorIcon {
            visible: root.channel || root.group
            anchors.centerIn: parent
            name: root.channel ? "campaign" : "group"
            size: root.radius
            color: root.channel ? VelmorTheme.onTertiaryContainer : VelmorTheme.primary
        }
        Text {
            objectName: "initials"
            visible: !root.channel && !root.group
            anchors.fill: parent
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: VelmorUi.initials(root.displayName, false)
            textFormat: Text.PlainText
            font.family: VelmorType.body
            font.pixelSize: Math.max(1, Math.round(0.7 * root.radius))
            font.weight: 600
            color: VelmorTheme.primary
        }
    }
    Image {
        id: picture
        objectName: "picture"
        anchors.fill: parent
        source: root.pictureSource
        sourceSize: Qt.size(Math.ceil(root.side), Math.ceil(root.side))
        asynchronous: true
        cache: false
        smooth: true
        fillMode: Image.Stretch
        visible: root.showsPicture
    }
}
