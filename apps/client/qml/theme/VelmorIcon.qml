import QtQuick
import Velmor

// One Material Symbols Rounded icon by name; `filled` takes the filled face.
Text {
    property string name: ""
    property bool filled: false
    property real size: 24

    text: name
    textFormat: Text.PlainText
    font.family: filled ? VelmorType.iconsFilled : VelmorType.icons
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    color: VelmorTheme.onSurfaceVariant
    renderType: Text.QtRendering
}
