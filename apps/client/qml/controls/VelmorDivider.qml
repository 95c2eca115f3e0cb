import QtQuick
import Velmor

// Divider line: outline variant, 0.5 thick.
Rectangle {
    property bool vertical: false
    implicitWidth: vertical ? 0.5 : 100
    implicitHeight: vertical ? 100 : 0.5
    color: VelmorTheme.outlineVariant
}
