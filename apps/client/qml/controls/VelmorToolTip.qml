import QtQuick
import QtQuick.Templates as T
import Velmor

// A tooltip on the inverse surface in body-small, corners 6.
T.ToolTip {
    id: control
    delay: 600
    padding: 8
    leftPadding: 10
    rightPadding: 10
    margins: 6
    font.family: VelmorType.body
    font.pixelSize: 12
    implicitWidth: Math.min(320, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: Text {
        objectName: "toolTipText"
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: VelmorTheme.onInverseSurface
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        objectName: "toolTipBackground"
        radius: 6
        color: VelmorTheme.inverseSurface
    }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 80 } }
}
