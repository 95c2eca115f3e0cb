import QtQuick
import QtQuick.Layouts
import Velmor

// The first-meeting sheet: the safety number as a QR code and as digits, or a warning when there is
// none; "Numbers match — open chat" answers yes, "Cancel" no, dismissing it nothing.
VelmorBottomSheet {
    id: sheet
    objectName: "nearbyFirstMeetingSheet"
    property var controller: null
    property bool answered: false
    readonly property bool hasNumber: controller && controller.sheet === FirstMeetingSheet.Number
    // Sized to its content (scrolling beyond nine tenths of the window).
    height: scroller.height + topPadding + bottomPadding

    onOpened: { answered = false; matchButton.forceActiveFocus() }
    onClosed: if (!answered && controller) controller.answerSheet(FirstMeetingSheet.AnswerNone)

    function answer(value) {
        answered = true
        if (controller) controller.answerSheet(value)
        close()
    }

    Flickable {
        id: scroller
        objectName: "nearbySheetScroll"
        width: sheet.width
        height: Math.min(content.implicitHeight, (sheet.parent ? sheet.parent.height * 0.9 : 600) - sheet.topPadding - sheet.bottomPadding)
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height

    ColumnLayout {
        id: content
        width: scroller.width
        spacing: 0
        VelmorText {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            role: "titleLarge"
            horizontalAlignment: Text.AlignHCenter
            text: "Verify it’s them"
        }
        VelmorText {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 8
            role: "bodyMedium"
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            horizontalAlignment: Text.AlignHCenter
            text: "Compare this number with @" + (controller ? controller.sheetUsername : "")
                  + " in person before you chat. That’s how you know it’s really them."
        }
        VelmorQrCode {
            objectName: "nearbySafetyQr"
            visible: sheet.hasNumber
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.preferredWidth: 160
            Layout.preferredHeight: 160
            text: controller ? controller.sheetQrText : ""
            color: VelmorTheme.codeModule
            background: VelmorTheme.codePanel
        }
        VelmorDigitsText {
            objectName: "nearbySafetyDigits"
            visible: sheet.hasNumber
            Layout.fillWidth: true
            Layout.topMargin: 12
            font.pixelSize: 16
            lineMultiple: 1.5
            digits: controller ? controller.sheetDigits : ""
        }
        VelmorText {
            objectName: "nearbyKeyWarning"
            visible: sheet.hasNumber && controller && controller.sheetKeyWarning
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 12
            role: "bodyMedium"
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            horizontalAlignment: Text.AlignHCenter
            color: VelmorTheme.error
            text: "The key this device announces is not @" + (controller ? controller.sheetUsername : "")
                  + "’s account key. Someone else may be pretending to be them — compare the number in person."
        }
        VelmorText {
            objectName: "nearbyNoNumber"
            visible: !sheet.hasNumber
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            role: "bodyMedium"
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            horizontalAlignment: Text.AlignHCenter
            color: VelmorTheme.error
            text: "We don’t have their encryption number yet — only continue if you recognize @"
                  + (controller ? controller.sheetUsername : "") + " in person."
        }
        VelmorFilledButton {
            id: matchButton
            objectName: "nearbyNumbersMatch"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 20
            text: "Numbers match — open chat"
            onClicked: sheet.answer(FirstMeetingSheet.AnswerMatch)
        }
        VelmorTextButton {
            objectName: "nearbyCancel"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            text: "Cancel"
            onClicked: sheet.answer(FirstMeetingSheet.AnswerCancel)
        }
    }
    }
}
