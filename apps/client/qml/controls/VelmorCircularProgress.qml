import QtQuick
import Velmor

// A circular progress indicator in the primary colour: a spinning arc while `indeterminate`,
// otherwise an arc of `value` (0…1) from the top.
Item {
    id: root
    property bool indeterminate: true
    property real value: 0
    property real size: 40
    property real strokeWidth: 4
    property color color: VelmorTheme.primary
    property color trackColor: "transparent"
    property bool running: visible && indeterminate
    readonly property real shownValue: Math.max(0, Math.min(1, value))

    implicitWidth: size
    implicitHeight: size

    Canvas {
        id: canvas
        anchors.fill: parent
        property real sweep: root.indeterminate ? 0.72 : root.shownValue
        property color stroke: root.color
        property color track: root.trackColor
        onSweepChanged: requestPaint()
        onStrokeChanged: requestPaint()
        onTrackChanged: requestPaint()
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const r = Math.min(width, height) / 2 - root.strokeWidth / 2
            ctx.lineWidth = root.strokeWidth
            ctx.lineCap = "round"
            if (root.trackColor.a > 0) {
                ctx.strokeStyle = canvas.track
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, r, 0, Math.PI * 2)
                ctx.stroke()
            }
            if (sweep <= 0) return
            ctx.strokeStyle = canvas.stroke
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + Math.PI * 2 * sweep)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1100
            loops: Animation.Infinite
            running: root.running
        }
    }
}
