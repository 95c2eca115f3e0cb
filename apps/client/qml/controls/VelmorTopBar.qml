import QtQuick
import QtQuick.Layouts
import Velmor

// A page's top bar: surface background, on-surface content, the title at the start in
// title-large weight 600 with letter spacing −0.3, an optional back button and actions at the
// end; a hairline shadow while content scrolls under it.
Rectangle {
    id: bar
    property string title: ""
    property string subtitle: ""
    property bool showBack: false
    property bool scrolledUnder: false
    default property alias actions: actionRow.data
    signal back()

    implicitHeight: 64
    implicitWidth: 360
    color: VelmorTheme.surface
    z: 5

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? 4 : 16
        anchors.rightMargin: 8
        spacing: 4
        VelmorIconButton {
            objectName: "backButton"
            visible: bar.showBack
            iconName: "arrow_back"
            tip: "Back"
            iconColor: VelmorTheme.onSurface
            onClicked: bar.back()
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: bar.showBack ? 4 : 0
            spacing: 0
            Text {
                objectName: "title"
                Layout.fillWidth: true
                text: bar.title
                textFormat: Text.PlainText
                font.family: VelmorType.heading
                font.pixelSize: 22
                font.weight: 600
                font.letterSpacing: -0.3
                color: VelmorTheme.onSurface
                elide: Text.ElideRight
            }
            Text {
                visible: bar.subtitle.length > 0
                Layout.fillWidth: true
                text: bar.subtitle
                textFormat: Text.PlainText
                font.family: VelmorType.body
                font.pixelSize: 12
                color: VelmorTheme.onSurfaceVariant
                elide: Text.ElideRight
            }
        }
        Row {
            id: actionRow
            spacing: 4
            Layout.alignment: Qt.AlignVCenter
        }
    }
    // Elevation 0.4 while content scrolls under the bar.
    Rectangle {
        objectName: "scrollShadow"
        visible: bar.scrolledUnder
        anchors.top: parent.bottom
        width: parent.width
        height: 1
        color: VelmorTheme.alpha(VelmorTheme.shadow, 12)
    }
}
