import QtQuick
import QtQuick.Layouts
import Velmor

// The disappearing timer: Off, 1 hour, 24 hours or 7 days, the current one marked. Choosing a row
// sets the timer and closes the sheet; dismissing it changes nothing.
VelmorBottomSheet {
    id: sheet
    objectName: "disappearSheet"
    property var controller: null
    property var choices: []
    height: content.implicitHeight + topPadding + bottomPadding

    onAboutToShow: {
        choices = controller ? controller.disappearChoices() : []
        // Set each time: a choice made in the list replaces a binding.
        radios.currentIndex = currentIndexOf(choices)
    }

    function currentIndexOf(list) {
        for (let i = 0; i < list.length; ++i) if (list[i].checked) return i
        return -1
    }

    ColumnLayout {
        id: content
        width: sheet.width
        spacing: 0
        VelmorText {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            role: "titleLarge"
            text: "Disappearing messages"
        }
        VelmorText {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 4
            Layout.bottomMargin: 8
            role: "bodyMedium"
            secondary: true
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: "New messages you send vanish after the timer on both sides."
        }
        VelmorRadioList {
            id: radios
            objectName: "disappearChoices"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            options: sheet.choices.map(c => c.label)
            onActivated: (index) => {
                if (sheet.controller && index >= 0 && index < sheet.choices.length)
                    sheet.controller.chooseDisappear(sheet.choices[index].seconds)
                sheet.close()
            }
        }
    }
}
