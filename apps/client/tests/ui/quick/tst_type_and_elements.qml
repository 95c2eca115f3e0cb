import QtQuick
import QtTest
import Velmor

// What the theme roles and the shared elements lay out, read back from the laid-out items and
// their pixels: line pitch, button kinds with their icons, dividers.
TestCase {
    id: testCase
    name: "TypeAndElements"
    width: 480
    height: 480
    when: windowShown
    visible: true

    function cleanup() {
        useTheme(false)
    }
    function useTheme(dark) {
        VelmorTheme.dark = dark
        VelmorTheme.snapTo(dark)
        compare(VelmorTheme.blend, dark ? 1 : 0)
    }

    function findByName(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children
        for (let i = 0; i < kids.length; ++i) {
            const found = findByName(kids[i], name)
            if (found) return found
        }
        return null
    }

    Component {
        id: paragraph
        VelmorText {
            width: 90
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: "one two three four five six seven eight nine ten eleven twelve"
        }
    }

    // Every role: lines follow each other at the role's multiple of its pixel size, the value of
    // the type scale (body 1.45, body small 1.4), not at a multiple of the face's own spacing.
    function test_lines_are_laid_out_at_the_role_multiple_data() {
        const rows = []
        for (const role in VelmorType.roles) rows.push({ tag: role, role: role })
        return rows
    }
    function test_lines_are_laid_out_at_the_role_multiple(data) {
        const style = VelmorType.roles[data.role]
        const t = createTemporaryObject(paragraph, testCase, { role: data.role })
        verify(t.lineCount >= 2, "wraps")
        const wanted = style.size * style.line
        // A one-line label's box is one line; each further line moves the text on by one pitch.
        const one = createTemporaryObject(paragraph, testCase, { role: data.role, text: "One", width: 400 })
        compare(one.lineCount, 1)
        // (Within a pixel: where the pitch is shorter than the face's line, the layout keeps the
        // last line at the face's own height, which it may round the other way.)
        verify(Math.abs(one.implicitHeight - wanted) <= 1, data.role + ": a one-line box " + one.implicitHeight)
        const pitch = (t.contentHeight - one.contentHeight) / (t.lineCount - 1)
        verify(Math.abs(pitch - wanted) <= 0.5, data.role + ": " + pitch + " px per line, not " + wanted)
        verify(Math.abs(t.implicitHeight - t.lineCount * wanted) <= 0.5 * t.lineCount + 1, data.role + ": the box " + t.implicitHeight)
    }

    function test_body_roles_are_the_type_scale() {
        compare(VelmorType.roles.bodyLarge.line, 1.45)
        compare(VelmorType.roles.bodyMedium.line, 1.45)
        compare(VelmorType.roles.bodySmall.line, 1.4)
        const t = createTemporaryObject(paragraph, testCase, { role: "bodyMedium" })
        compare(t.linePitch, 20)
    }

    // A screen's own multiple (the brand tagline, the error banner) is a multiple of the size too.
    function test_an_own_multiple_is_a_multiple_of_the_size() {
        const t = createTemporaryObject(paragraph, testCase, { role: "bodySmall", lineMultiple: 1.35 })
        verify(t.lineCount >= 2)
        verify(Math.abs(t.implicitHeight / t.lineCount - 12 * 1.35) <= 0.5)
    }

    Component {
        id: emptyState
        VelmorEmptyState {
            width: 300
            title: "No contacts yet"
            message: "Save people by @username so you can message them later or add them to a group without searching again."
        }
    }

    function test_the_empty_state_message_is_body_medium_at_1_45() {
        const e = createTemporaryObject(emptyState, testCase)
        let message = null
        const texts = e.children[0].children
        for (let i = 0; i < texts.length; ++i) if (texts[i].text === e.message) message = texts[i]
        verify(message !== null)
        verify(message.lineCount >= 2)
        verify(Math.abs(message.contentHeight / message.lineCount - 14 * 1.45) <= 0.5,
               message.contentHeight / message.lineCount + " px per line")
    }

    Component {
        id: digitsComponent
        VelmorDigitsText {
            width: 400
            digits: "12345 67890 12345 67890\n12345 67890 12345 67890\n12345 67890 12345 67890"
        }
    }

    // The safety-number digits: each line a fixed pitch at 16 px × 1.5 (and 18 px × 1.6).
    function test_digit_lines_have_their_pitch_data() {
        return [ { tag: "first meeting", size: 16, multiple: 1.5, pitch: 24 },
                 { tag: "safety sheet", size: 18, multiple: 1.6, pitch: 29 } ]
    }
    function test_digit_lines_have_their_pitch(data) {
        const d = createTemporaryObject(digitsComponent, testCase, { lineMultiple: data.multiple })
        d.font.pixelSize = data.size
        compare(d.lineCount, 3)
        const first = d.positionToRectangle(0).y
        const second = d.positionToRectangle(24).y
        const third = d.positionToRectangle(48).y
        verify(Math.abs(second - first - data.pitch) <= 0.5, "second line " + (second - first) + " below the first")
        verify(Math.abs(third - second - data.pitch) <= 0.5)
        verify(Math.abs(d.contentHeight - 3 * data.pitch) <= 0.5)
        // Only digits and spaces reach the markup; the copied text is the digits.
        const sneaky = createTemporaryObject(digitsComponent, testCase, { digits: "12<b>34</b>" })
        compare(sneaky.getText(0, sneaky.length), "1234")
    }

    Component {
        id: tonal
        VelmorTonalButton { text: "Turn on Nearby"; iconName: "radar" }
    }

    // The tonal kind: a 40-high pill in secondary container, content in on-secondary-container,
    // its icon (18) before the label.
    function test_a_tonal_button_shows_its_kind_and_icon_data() {
        return [ { tag: "light", dark: false }, { tag: "dark", dark: true } ]
    }
    function test_a_tonal_button_shows_its_kind_and_icon(data) {
        useTheme(data.dark)
        const b = createTemporaryObject(tonal, testCase)
        compare(b.height, 40)
        compare(b.background.radius, 20)
        verify(Qt.colorEqual(b.background.color, VelmorTheme.secondaryContainer))
        const icon = findByName(b.contentItem, "buttonIcon")
        const label = findByName(b.contentItem, "buttonLabel")
        compare(icon.name, "radar")
        compare(icon.size, 18)
        verify(icon.visible)
        verify(Qt.colorEqual(icon.color, VelmorTheme.onSecondaryContainer))
        verify(Qt.colorEqual(label.color, VelmorTheme.onSecondaryContainer))
        verify(icon.mapToItem(b, 0, 0).x + icon.width <= label.mapToItem(b, 0, 0).x, "the icon comes first")
        compare(label.text, "Turn on Nearby")
        verify(label.width > 0 && label.width === label.implicitWidth, "the whole label shows")
        verify(label.mapToItem(b, label.width, 0).x <= b.width - b.rightPadding + 0.5)
        // It hugs its content and keeps it in the middle when stretched.
        verify(b.width < 200)
        b.width = 300
        const centre = b.leftPadding + (b.width - b.leftPadding - b.rightPadding) / 2
        tryVerify(() => Math.abs((icon.mapToItem(b, 0, 0).x + label.mapToItem(b, label.width, 0).x) / 2 - centre) <= 1)
    }

    Component {
        id: dividerBox
        Rectangle {
            property alias divider: divider
            width: 100
            height: 5
            color: VelmorTheme.surface
            VelmorDivider { id: divider; y: 2; width: parent.width }
        }
    }

    // A divider: outline variant, 0.5 thick in 1 of space, lighting exactly its one pixel row.
    function test_a_divider_is_outline_variant_half_thick_in_one_of_space_data() {
        return [ { tag: "light", dark: false }, { tag: "dark", dark: true } ]
    }
    function test_a_divider_is_outline_variant_half_thick_in_one_of_space(data) {
        useTheme(data.dark)
        const box = createTemporaryObject(dividerBox, testCase)
        compare(box.divider.height, 1)
        compare(box.divider.line.height, 0.5)
        verify(Qt.colorEqual(box.divider.line.color, VelmorTheme.outlineVariant))
        waitForRendering(box)
        const image = grabImage(box)
        for (let y = 0; y < 5; ++y) {
            const shade = image.pixel(50, y)
            if (y === 2) verify(Qt.colorEqual(shade, VelmorTheme.outlineVariant), "the line's row is " + shade)
            else verify(Qt.colorEqual(shade, VelmorTheme.surface), "row " + y + " is " + shade)
        }
    }

    Component {
        id: fieldComponent
        VelmorTextField { width: 300; label: "To"; leadingIcon: "search" }
    }

    function test_a_field_with_a_leading_icon_starts_its_text_and_label_after_it() {
        const f = createTemporaryObject(fieldComponent, testCase)
        const icon = findByName(f, "leadingIcon")
        verify(icon.visible)
        compare(icon.name, "search")
        compare(icon.size, 20)
        verify(f.leftPadding >= icon.x + icon.width + 8)
        const plain = createTemporaryObject(fieldComponent, testCase, { leadingIcon: "" })
        verify(!findByName(plain, "leadingIcon").visible)
        compare(plain.leftPadding, 16)
    }

    Component {
        id: bubbleComponent
        Rectangle {
            property alias cell: cell
            width: 400
            height: cell.height
            color: VelmorTheme.surface
            MessageBubble {
                id: cell
                width: 400
                index: 0; messageId: "m-1"; kind: "text"; text: "Hello there, how are you?"
                outgoing: false; failed: false; pending: false; edited: false; disappearing: false
                timeLabel: "12:00"; quoteId: ""; quoteText: ""; quoteLabel: ""
                joinsPrevious: true; joinsNext: false; dayChip: ""; dividerLabel: ""
            }
        }
    }

    // An incoming bubble's outline runs on along its tighter corners: at the top, inside a run,
    // and at the pointed corner closing the run, the left edge has the same outline as midway.
    function test_an_incoming_bubble_keeps_its_outline_at_its_tight_corners() {
        useTheme(false)
        const box = createTemporaryObject(bubbleComponent, testCase)
        waitForRendering(box)
        const bubble = findByName(box.cell, "bubbleBody")
        verify(bubble.border.width > 0)
        const at = bubble.mapToItem(box, 0, 0)
        const image = grabImage(box)
        const left = Math.round(at.x)
        const top = Math.round(at.y)
        const edge = image.pixel(left, top + bubble.height / 2)
        const inside = image.pixel(left + 8, top + bubble.height / 2)
        verify(!Qt.colorEqual(edge, inside), "the outline shows midway")
        for (const y of [top + 14, top + bubble.height - 14]) {
            const shade = image.pixel(left, y)
            verify(Math.abs(shade.r - edge.r) < 0.02 && Math.abs(shade.g - edge.g) < 0.02
                   && Math.abs(shade.b - edge.b) < 0.02, "the edge at " + y + " is " + shade + ", midway " + edge)
        }
    }
}
