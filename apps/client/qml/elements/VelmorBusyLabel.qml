import QtQuick
import QtQuick.Controls as T
import Velmor

// A button's label, or a small spinner of the same place while busy.
Item {
    id: root
    property string text: ""
    property bool busy: false
    property color color: VelmorTheme.onPrimary
    property font font
    implicitWidth: busy ? 18 : label.implicitWidth
    implicitHeight: busy ? 18 : label.implicitHeight

    Text {
        id: label
        anchors.centerIn: parent
        visible: !root.busy
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        color: root.color
    }
    T.BusyIndicator {
        anchors.centerIn: parent
        visible: root.busy
        running: root.busy
        width: 18
        height: 18
        padding: 0
        contentItem: Item {
            implicitWidth: 18
            implicitHeight: 18
            RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.busy }
            Canvas {
                anchors.fill: parent
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.lineWidth = 2
                    ctx.strokeStyle = root.color
                    ctx.beginPath()
                    ctx.arc(width / 2, height / 2, width / 2 - 1, 0, Math.PI * 1.5)
                    ctx.stroke()
                }
            }
        }
        background: null
    }
}
