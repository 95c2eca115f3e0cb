import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "ProfileAvatar"
    width: 300
    height: 200
    when: windowShown
    visible: true

    Rectangle { anchors.fill: parent; color: "white" }

    Component {
        id: avatarComponent
        ProfileAvatar { x: 20; y: 20; radius: 24 }
    }

    function make(props) {
        const a = createTemporaryObject(avatarComponent, testCase, props)
        verify(a)
        return a
    }

    function isColour(rgba, r, g, b) {
        return Math.abs(rgba.r - r) < 0.1 && Math.abs(rgba.g - g) < 0.1 && Math.abs(rgba.b - b) < 0.1
    }

    function test_a_person_with_a_picture_shows_it_cut_to_a_circle() {
        const a = make({ displayName: "ann lee", userId: "photo" })
        tryVerify(() => a.showsPicture, 3000)
        verify(!findChild(a, "fallback").visible)
        const shot = grabImage(a)
        verify(isColour(shot.pixel(24, 24), 1, 0, 0))
        // The corners of the box are outside the circle: the page shows there.
        verify(isColour(shot.pixel(2, 2), 1, 1, 1))
        verify(isColour(shot.pixel(45, 45), 1, 1, 1))
        verify(isColour(shot.pixel(24, 2), 1, 0, 0))
    }

    function test_a_channel_picture_is_a_square_with_curved_corners() {
        const a = make({ displayName: "news", conversationId: "photo", channel: true })
        compare(a.cornerRadius, 10.08)
        tryVerify(() => a.showsPicture, 3000)
        const shot = grabImage(a)
        verify(isColour(shot.pixel(24, 24), 0, 0, 1))
        verify(isColour(shot.pixel(0, 0), 1, 1, 1))
        // Inside a rounded square, outside a circle.
        verify(isColour(shot.pixel(6, 6), 0, 0, 1))
    }

    function test_pictures_that_fail_show_the_fallback_data() {
        return [
            { tag: "not a picture (svg)", userId: "broken", status: Image.Error },
            { tag: "the source fails", userId: "throws", status: Image.Ready },
            { tag: "no picture", userId: "nobody", status: Image.Ready },
        ]
    }
    function test_pictures_that_fail_show_the_fallback(data) {
        const a = make({ displayName: "ann lee", userId: data.userId })
        tryVerify(() => findChild(a, "picture").status === data.status, 3000)
        verify(!a.showsPicture)
        verify(findChild(a, "fallback").visible)
        compare(findChild(a, "initials").text, "AL")
    }

    function test_groups_without_a_conversation_never_ask_for_a_picture() {
        const a = make({ displayName: "team blue", userId: "photo", group: true })
        compare(a.pictureSource, "")
        verify(findChild(a, "fallback").visible)
        verify(!findChild(a, "initials").visible)
        const c = make({ displayName: "news", userId: "photo", channel: true })
        compare(c.pictureSource, "")
    }

    function test_the_initials_are_centred_in_the_shape() {
        const a = make({ displayName: "ann lee" })
        const t = findChild(a, "initials")
        compare(t.width, a.width)
        compare(t.height, a.height)
        compare(t.verticalAlignment, Text.AlignVCenter)
        compare(t.font.pixelSize, 17)
    }
}
