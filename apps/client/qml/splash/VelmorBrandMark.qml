import QtQuick
import QtQuick.Layouts
import Velmor

// The mark, the name and a tagline, at the start of the available width.
ColumnLayout {
    id: brand
    property string tagline: ""
    property bool compact: false
    spacing: 0

    VelmorMark {
        Layout.alignment: Qt.AlignLeft
        width: brand.compact ? 72 : 108
        height: width * 2 / 3
        Layout.preferredWidth: width
        Layout.preferredHeight: height
        wingPhase: 0.38
        primary: VelmorTheme.primary
        letterColor: VelmorTheme.markLetter
    }
    VelmorText {
        textFormat: Text.PlainText
        Layout.topMargin: brand.compact ? 8 : 12
        role: brand.compact ? "headlineMedium" : "headlineLarge"
        text: "Velmor"
        font.weight: 600
        font.letterSpacing: -0.5
    }
    VelmorText {
        textFormat: Text.PlainText
        Layout.topMargin: 8
        Layout.fillWidth: true
        role: "bodyMedium"
        text: brand.tagline
        color: VelmorTheme.onSurfaceVariant
        lineMultiple: 1.45
        wrapMode: Text.Wrap
    }
}
