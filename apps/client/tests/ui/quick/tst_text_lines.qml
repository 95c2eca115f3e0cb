import QtQuick
import QtTest
import Velmor

// One-line labels sit in the middle of their boxes: the difference between the role's line box and
// the face's own line is spread above and below the text, not left below it.
TestCase {
    id: testCase
    name: "TextLines"
    width: 400
    height: 200
    when: windowShown
    visible: true

    Component {
        id: pair
        Row {
            property alias plain: plainBox
            property alias tall: tallBox
            property alias tallText: tallText
            property string role: "bodyMedium"
            Rectangle {
                id: plainBox
                width: 120; height: 48; color: "white"
                VelmorText { anchors.verticalCenter: parent.verticalCenter; x: 4; role: parent.parent.role; lineHeightMode: Text.ProportionalHeight; lineHeight: 1; text: "Waiting"; color: "black" }
            }
            Rectangle {
                id: tallBox
                width: 120; height: 48; color: "white"
                VelmorText { id: tallText; anchors.verticalCenter: parent.verticalCenter; x: 4; role: parent.parent.role; text: "Waiting"; color: "black" }
            }
        }
    }

    // The first and last rows with ink.
    function inkRows(image, w, h) {
        let top = -1, bottom = -1
        for (let y = 0; y < h; y++) {
            for (let x = 0; x < w; x++) {
                if (image.pixel(x, y).r < 0.5) {
                    if (top < 0) top = y
                    bottom = y
                    break
                }
            }
        }
        return { top: top, bottom: bottom }
    }

    function test_a_one_line_label_is_centred_data() {
        return [ { tag: "bodyMedium", role: "bodyMedium" }, { tag: "labelMedium", role: "labelMedium" },
                 { tag: "bodySmall", role: "bodySmall" }, { tag: "bodyLarge", role: "bodyLarge" } ]
    }
    function test_a_one_line_label_is_centred(data) {
        const p = createTemporaryObject(pair, testCase, { role: data.role })
        waitForRendering(p)
        compare(p.tallText.implicitHeight, p.tallText.linePitch)
        const plain = inkRows(grabImage(p.plain), 120, 48)
        const tall = inkRows(grabImage(p.tall), 120, 48)
        verify(plain.top > 0 && tall.top > 0)
        verify(Math.abs(plain.top - tall.top) <= 1, "ink starts at " + tall.top + ", not " + plain.top)
        verify(Math.abs(plain.bottom - tall.bottom) <= 1)
    }

    Component {
        id: heights
        Column {
            property alias one: one
            property alias two: two
            VelmorText { id: one; role: "bodyMedium"; text: "one line" }
            VelmorText { id: two; role: "bodyMedium"; width: 60; wrapMode: Text.Wrap; text: "two lines of text" }
        }
    }

    function test_the_box_keeps_its_height() {
        const c = createTemporaryObject(heights, testCase)
        // Each line box is 1.45 times the pixel size, the padding only moves the text.
        verify(Math.abs(c.one.implicitHeight - c.one.contentHeight) < 0.01)
        verify(c.two.lineCount >= 2)
        verify(Math.abs(c.two.implicitHeight - c.two.contentHeight) < 0.01)
    }
}
