import QtQuick
import QtQuick.Layouts
import Velmor

// A legal text of this build: the title with a back button, the date line, then each section's
// heading and paragraph.
Rectangle {
    id: page
    property string pageName: ""
    property var params: ({})
    property alias kind: legal.kind
    readonly property alias controller: legal
    color: VelmorTheme.surface

    LegalPageController { id: legal }

    VelmorTopBar {
        id: bar
        objectName: "legalTopBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: legal.title
        showBack: true
        scrolledUnder: scroll.contentY > 0
        onBack: legal.back()
    }

    VelmorPageScroll {
        id: scroll
        objectName: "legalScroll"
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        VelmorText {
            objectName: "legalUpdated"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            role: "bodySmall"
            color: VelmorTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: legal.updated
        }
        Repeater {
            model: legal.sections
            ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 0
                VelmorSectionLabel {
                    Layout.fillWidth: true
                    text: modelData.heading
                }
                VelmorText {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    role: "bodyMedium"
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                    text: modelData.body
                }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }
}
