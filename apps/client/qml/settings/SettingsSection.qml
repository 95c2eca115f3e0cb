import QtQuick
import QtQuick.Layouts
import Velmor

// One section of the settings screen: its label (none for the profile card) over a grouped card.
ColumnLayout {
    id: section
    property string label: ""
    default property alias rows: column.data
    Layout.fillWidth: true
    spacing: 0

    VelmorSectionLabel {
        Layout.fillWidth: true
        visible: section.label.length > 0
        text: section.label
    }
    VelmorGroupCard {
        Layout.fillWidth: true
        Layout.topMargin: section.label.length > 0 ? 0 : 4
        implicitHeight: column.implicitHeight
        Column {
            id: column
            width: parent.width
        }
    }
}
