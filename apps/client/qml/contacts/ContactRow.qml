import QtQuick
import QtQuick.Templates as T
import Velmor

// A saved person on the contacts screen: avatar, label in bold, subtitle, the note on a faded
// second line, and a chevron (a small spinner while this contact's chat is being opened).
T.AbstractButton {
    id: row
    required property string userId
    required property string label
    required property string listSubtitle
    required property string note
    property bool opening: false

    // In a list the list takes the focus (Tab reaches it once; arrows move the current row).
    property bool current: false
    focusPolicy: Qt.NoFocus
    leftPadding: 16
    rightPadding: 16
    topPadding: 4
    bottomPadding: 4
    implicitWidth: 320
    implicitHeight: Math.ceil(Math.max(64, texts.implicitHeight + 20 + topPadding + bottomPadding))
    Accessible.name: label
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 10
        color: VelmorTheme.alpha(VelmorTheme.onSurface, row.down ? 12 : row.hovered ? 6 : 0)
        VelmorFocusRing { target: row; cornerRadius: 10; anchors.margins: 0; shown: row.current || row.visualFocus }
    }

    contentItem: Item {
        ProfileAvatar {
            id: avatar
            anchors.verticalCenter: parent.verticalCenter
            displayName: row.label
            userId: row.userId
            radius: 20
        }
        Column {
            id: texts
            anchors.left: avatar.right
            anchors.leftMargin: 16
            anchors.right: trailing.left
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            VelmorText {
                objectName: "rowLabel"
                width: parent.width
                role: "bodyLarge"
                font.weight: 600
                text: row.label
                maximumLineCount: 1
            }
            VelmorText {
                objectName: "rowSubtitle"
                width: parent.width
                role: "bodyMedium"
                color: VelmorTheme.onSurfaceVariant
                text: row.listSubtitle
                maximumLineCount: 1
            }
            VelmorText {
                objectName: "rowNote"
                width: parent.width
                visible: row.note.trim().length > 0
                role: "bodySmall"
                opacity: 0.8
                text: row.note.trim()
                maximumLineCount: 1
            }
        }
        Item {
            id: trailing
            width: 24
            height: 24
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            VelmorIcon {
                objectName: "chevron"
                visible: !row.opening
                name: "chevron_right"
                size: 24
            }
            VelmorCircularProgress {
                objectName: "openingSpinner"
                visible: row.opening
                anchors.centerIn: parent
                size: 18
                strokeWidth: 2
            }
        }
    }
}
