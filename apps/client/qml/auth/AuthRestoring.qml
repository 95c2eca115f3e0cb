import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// What the sign-in screen shows while a saved session is restored or a sign-in finishes, and while a
// saved session waits for the service to answer again.
Rectangle {
    id: root
    property bool unreachable: false
    signal retry()
    color: VelmorTheme.surface

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 420)
        spacing: 0

        VelmorMark {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 96
            Layout.preferredHeight: 64
            wingPhase: 0.38
            primary: VelmorTheme.primary
            letterColor: VelmorTheme.markLetter
        }
        VelmorText {
            objectName: "restoringTitle"
            textFormat: Text.PlainText
            Layout.topMargin: 24
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            role: "titleMedium"
            wrapMode: Text.Wrap
            text: root.unreachable ? "Can\u2019t reach the service" : "Restoring this device\u2026"
        }
        VelmorText {
            textFormat: Text.PlainText
            Layout.topMargin: 6
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            role: "bodyMedium"
            color: VelmorTheme.onSurfaceVariant
            wrapMode: Text.Wrap
            text: root.unreachable
                  ? "This device is still signed in. Velmor tries again by itself, or when you ask."
                  : "Your keys never leave here."
        }
        VelmorCircularProgress {
            objectName: "restoringProgress"
            Layout.topMargin: 20
            Layout.alignment: Qt.AlignHCenter
            visible: root.visible && !root.unreachable
            size: 24
            strokeWidth: 3
        }
        VelmorTextButton {
            objectName: "retryRestore"
            Layout.topMargin: 12
            Layout.alignment: Qt.AlignHCenter
            visible: root.unreachable
            text: "Try again"
            onClicked: root.retry()
        }
    }
}
