import QtQuick
import QtQuick.Layouts
import Velmor

// An empty page: a circle with the brand mark or an icon, the title, the message and an action.
Item {
    id: root
    property string title: ""
    property string message: ""
    property string icon: "inbox"
    property bool brandMark: false
    property Component action: null
    readonly property bool showsMark: brandMark || icon === "lock" || icon === "inbox"

    implicitWidth: Math.min(360, column.implicitWidth) + 64
    implicitHeight: column.implicitHeight + 64

    property real appear: 0
    NumberAnimation on appear { from: 0; to: 1; duration: 320; easing.type: Easing.OutCubic; running: true }

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(360, root.width - 64)
        spacing: 0
        opacity: root.appear
        transform: Translate { y: (1 - root.appear) * 10 }

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 76; height: 76; radius: 38
            color: VelmorTheme.primaryContainer
            VelmorMark {
                visible: root.showsMark
                anchors.centerIn: parent
                width: 56; height: 56 * 2 / 3
                wingPhase: 0.4
                primary: VelmorTheme.primary
                letterColor: VelmorTheme.markLetter
            }
            VelmorIcon {
                visible: !root.showsMark
                anchors.centerIn: parent
                name: root.icon
                size: 30
                color: VelmorTheme.primary
            }
        }
        VelmorText {
            textFormat: Text.PlainText
            Layout.topMargin: 18
            Layout.fillWidth: true
            role: "titleLarge"
            text: root.title
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        VelmorText {
            textFormat: Text.PlainText
            Layout.topMargin: 8
            Layout.fillWidth: true
            role: "bodyMedium"
            text: root.message
            color: VelmorTheme.onSurfaceVariant
            lineMultiple: 1.45
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            visible: text.length > 0
        }
        Loader {
            Layout.topMargin: 22
            Layout.alignment: Qt.AlignHCenter
            sourceComponent: root.action
            active: root.action !== null
            visible: active
        }
    }
}
