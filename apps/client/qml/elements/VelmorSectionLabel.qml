import QtQuick
import Velmor

// A section heading: upper-cased label-small, spacing 0.8, weight 600.
Item {
    id: root
    property string text: ""
    property real leftInset: 16
    property real topInset: 16
    property real rightInset: 16
    property real bottomInset: 8
    implicitHeight: label.implicitHeight + topInset + bottomInset
    implicitWidth: label.implicitWidth + leftInset + rightInset

    VelmorText {
        textFormat: Text.PlainText
        id: label
        x: root.leftInset
        y: root.topInset
        width: root.width - root.leftInset - root.rightInset
        role: "labelSmall"
        text: root.text.toUpperCase()
        font.letterSpacing: 0.8
        font.weight: 600
        color: VelmorTheme.onSurfaceVariant
    }
}
