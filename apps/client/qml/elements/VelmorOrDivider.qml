import QtQuick
import QtQuick.Layouts
import Velmor

// A line, the word "or", a line.
RowLayout {
    spacing: 12
    Rectangle { Layout.fillWidth: true; height: 1; color: VelmorTheme.alpha(VelmorTheme.outline, 40) }
    VelmorText { textFormat: Text.PlainText; role: "labelSmall"; font.weight: 600; text: "or"; color: VelmorTheme.onSurfaceVariant }
    Rectangle { Layout.fillWidth: true; height: 1; color: VelmorTheme.alpha(VelmorTheme.outline, 40) }
}
