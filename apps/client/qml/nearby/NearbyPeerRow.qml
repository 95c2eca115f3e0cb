import QtQuick
import Velmor

// One person around: their avatar once their account is known (else the Bluetooth mark), name,
// "@username" or "Still identifying…", and a chat or hourglass mark.
VelmorListTile {
    id: row
    property string displayName: ""
    property string username: ""
    property string userId: ""
    property bool identified: false
    objectName: "nearbyPeer_" + (identified ? username : displayName)

    title: displayName
    titleWeight: Font.DemiBold
    subtitle: identified ? "@" + username : "Still identifying…"
    implicitHeight: 76
    leading: Component {
        Item {
            implicitWidth: 56
            implicitHeight: 56
            ProfileAvatar {
                visible: row.identified
                anchors.centerIn: parent
                radius: 28
                userId: row.userId
                displayName: row.displayName
            }
            Rectangle {
                visible: !row.identified
                anchors.fill: parent
                radius: 28
                color: VelmorTheme.alpha(VelmorTheme.primary, 14)
                VelmorIcon {
                    anchors.centerIn: parent
                    name: "bluetooth"
                    size: 24
                    color: VelmorTheme.primary
                }
            }
        }
    }
    trailing: Component {
        VelmorIcon {
            name: row.identified ? "chat_bubble" : "hourglass_empty"
            size: 22
            color: row.identified ? VelmorTheme.alpha(VelmorTheme.primary, 85) : VelmorTheme.alpha(VelmorTheme.onSurface, 35)
        }
    }
}
