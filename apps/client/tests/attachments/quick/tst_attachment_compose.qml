import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "AttachmentCompose"
    width: 800
    height: 720
    when: windowShown
    visible: true

    AttachmentComposeDialog { id: dialog; controller: Fixture.controller }

    function part(name) { return findChild(dialog.contentItem, name) }

    function openWith(name, kind) {
        Fixture.pickNext(name, kind)
        Fixture.controller.attach(false)
        tryVerify(() => dialog.opened)
    }

    function test_photoIsPreviewedAndEnterSendsWhileShiftEnterBreaksTheLine() {
        openWith("Photo.JPEG", "picture")
        compare(dialog.title, "Send photo")
        const picture = part("composePicture")
        tryVerify(() => picture.status === Image.Ready)
        verify(picture.height > 0 && picture.height <= 240)
        verify(!part("previewUnavailable").visible)
        const caption = part("captionField")
        tryVerify(() => caption.activeFocus)
        compare(caption.placeholderText, "Add a message…")
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Return, Qt.ShiftModifier)
        verify(dialog.opened)
        compare(caption.text, "a\n")
        const before = Fixture.messages().length
        keyClick(Qt.Key_Return)
        tryVerify(() => !dialog.visible)
        verify(!Fixture.controller.composing)
        // The send itself fails here (no service): its sentence is shown.
        tryVerify(() => Fixture.messages().length === before + 1)
    }

    function test_escapeCancelsAndAnUndecodableGifSaysSo() {
        openWith("clip.gif", "broken")
        compare(dialog.title, "Send GIF")
        tryVerify(() => part("previewUnavailable").visible)
        compare(part("previewUnavailable").height, 80)
        const before = Fixture.messages().length
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        verify(!Fixture.controller.composing)
        compare(Fixture.messages().length, before)
    }

    // A peer-sized bomb picked by the person: the decoder refuses it, the dialog says so.
    function test_aHostilePictureSaysPreviewUnavailable_data() {
        return [
            { tag: "lossless webp", name: "huge.webp", kind: "lossless-webp-one-colour.webp" },
            { tag: "animated webp", name: "anim.webp", kind: "animated-webp-huge-canvas.webp" },
            { tag: "greyscale png", name: "grey.png", kind: "greyscale-png-zeros.png" },
            { tag: "rle bmp", name: "rle.bmp", kind: "rle-bmp-ending-at-once.bmp" },
            { tag: "progressive jpeg", name: "big.jpg", kind: "progressive-jpeg-declaring-huge.jpg" },
            { tag: "16,000 scans", name: "scans.jpg", kind: "progressive-jpeg-16000-scans.jpg" },
        ]
    }
    function test_aHostilePictureSaysPreviewUnavailable(data) {
        openWith(data.name, data.kind)
        compare(dialog.title, "Send photo")
        tryVerify(() => part("previewUnavailable").visible)
        compare(part("previewUnavailable").height, 80)
        verify(!part("composePicture").visible)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
    }

    function test_aFileShowsItsNameAndCancelSendsNothing() {
        openWith("notes.TXT", "text")
        compare(dialog.title, "Send file")
        verify(part("composeFile").visible)
        verify(!part("composePreview").visible)
        compare(part("composeFileName").text, "notes.TXT")
        const before = Fixture.messages().length
        mouseClick(findChild(dialog.footer, "composeCancel"))
        tryVerify(() => !dialog.visible)
        verify(!Fixture.controller.composing)
        compare(Fixture.messages().length, before)
    }
}
