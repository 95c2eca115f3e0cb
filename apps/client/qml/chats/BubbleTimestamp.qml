import QtQuick
import Velmor

// The small line under the last bubble of a run: a timer when it disappears, "Edited", the time,
// and a clock mark while an own message still waits for the service.
Row {
    id: line
    objectName: "bubbleTimestamp"
    property string time: ""
    property bool disappearing: false
    property bool edited: false
    property bool pending: false
    spacing: 4
    topPadding: 2
    VelmorIcon { objectName: "disappearingMark"; visible: line.disappearing; name: "timer"; size: 12; color: VelmorTheme.onSurfaceVariant }
    VelmorText {
        visible: line.edited
        role: "labelSmall"
        text: "Edited"
        textFormat: Text.PlainText
        color: VelmorTheme.onSurfaceVariant
    }
    VelmorText {
        id: timeText
        role: "labelSmall"
        text: line.time
        textFormat: Text.PlainText
        color: VelmorTheme.onSurfaceVariant
    }
    VelmorIcon {
        objectName: "notSentYet"
        visible: line.pending
        name: "schedule"
        size: 12
        // On the time's middle, not the line's top: the mark's glyphs rose into the text above.
        anchors.verticalCenter: timeText.verticalCenter
        color: VelmorTheme.onSurfaceVariant
    }
}
