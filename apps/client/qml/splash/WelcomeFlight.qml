import QtQuick
import Velmor

// The first-run splash: the bird flies in, beats its wings, the name and the tagline appear, then
// it fades out. Not playing: the still frame.
Item {
    id: flight
    property bool playing: false
    property real t: 0
    readonly property var frame: WelcomeFlightMath.frame(t, playing)
    signal done()
    signal skipped()

    // Runs the animation to its end at once.
    function completeAnimation() {
        if (animation.running) animation.complete()
    }

    function finishOnce() {
        if (_ended) return
        _ended = true
        done()
    }
    property bool _ended: false

    NumberAnimation {
        id: animation
        target: flight
        property: "t"
        from: 0
        to: 1
        duration: WelcomeFlightMath.durationMs
        onFinished: flight.finishOnce()
    }
    Component.onCompleted: if (playing) animation.start()
    onPlayingChanged: if (playing && !animation.running && t === 0) animation.start()

    Rectangle {
        anchors.fill: parent
        color: VelmorTheme.splashBackground
        opacity: flight.frame.opacity
    }

    Item {
        id: content
        anchors.fill: parent
        opacity: flight.frame.opacity

        Rectangle {
            anchors.centerIn: parent
            width: 280
            height: 280
            radius: 140
            color: VelmorTheme.primary
            opacity: 0.08 * flight.frame.fadeIn
        }

        // Flexible space of 3 parts above and 4 below the column.
        readonly property real columnHeight: mark.height + 28 + name.implicitHeight + 8 + tagline.implicitHeight
        readonly property real columnTop: Math.max(0, (height - columnHeight) * 3 / 7)

        VelmorMark {
            id: mark
            width: 196
            height: 196 * 2 / 3
            x: (content.width - width) / 2 + flight.frame.shiftAcross * width
            y: content.columnTop + flight.frame.shiftDown * height
            wingPhase: flight.frame.wingPhase
            primary: VelmorTheme.primary
            letterColor: VelmorTheme.markLetter
        }
        VelmorText {
            textFormat: Text.PlainText
            id: name
            anchors.horizontalCenter: parent.horizontalCenter
            y: content.columnTop + mark.height + 28
            role: "headlineLarge"
            text: "Velmor"
            font.pixelSize: 42
            font.weight: 600
            font.letterSpacing: -0.6
            opacity: flight.frame.nameOpacity
        }
        VelmorText {
            textFormat: Text.PlainText
            id: tagline
            anchors.horizontalCenter: parent.horizontalCenter
            y: name.y + name.implicitHeight + 8
            role: "bodyLarge"
            text: "Private messages. Carried by you."
            color: VelmorTheme.alpha(VelmorTheme.onSurface, 62)
            lineMultiple: 1.35
            opacity: flight.frame.taglineOpacity
        }
        VelmorTextButton {
            objectName: "skipButton"
            visible: flight.playing && flight.frame.skipVisible
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 12
            text: "Skip"
            onClicked: {
                Shell.services.selectionClick()
                animation.stop()
                flight.skipped()
                flight.finishOnce()
            }
        }
    }
}
