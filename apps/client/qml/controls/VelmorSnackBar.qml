import QtQuick
import Velmor

// The transient bar: floating, inverse surface, corners 12; one sentence at a time for 4 s.
Item {
    id: root
    property alias text: label.text
    property int shownMs: 4000
    implicitHeight: bar.height
    visible: bar.opacity > 0

    function show(message) {
        label.text = message
        bar.opacity = 1
        timer.restart()
    }

    Timer { id: timer; interval: root.shownMs; onTriggered: bar.opacity = 0 }

    Rectangle {
        id: bar
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        width: Math.min(root.width - 32, Math.max(280, label.implicitWidth + 32))
        height: label.implicitHeight + 28
        radius: 12
        color: VelmorTheme.inverseSurface
        opacity: 0
        Behavior on opacity { NumberAnimation { duration: 150 } }

        VelmorText {
            textFormat: Text.PlainText
            id: label
            role: "bodyMedium"
            color: VelmorTheme.onInverseSurface
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            width: parent.width - 32
            wrapMode: Text.Wrap
        }
    }
}
