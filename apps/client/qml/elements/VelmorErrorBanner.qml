import QtQuick
import Velmor

// An error sentence on the error container, corners 12.
Rectangle {
    id: root
    property string text: ""
    implicitHeight: label.implicitHeight + 20
    implicitWidth: 320
    radius: 12
    color: VelmorTheme.errorContainer

    VelmorText {
        textFormat: Text.PlainText
        id: label
        x: 14
        y: 10
        width: root.width - 28
        role: "bodySmall"
        text: root.text
        color: VelmorTheme.error
        lineMultiple: 1.35
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
}
