import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// While a backup is sealed, uploaded, fetched, opened or written: what runs now, over the page.
VelmorDialog {
    id: dialog
    objectName: "backupProgress"
    property string text: ""
    closePolicy: T.Popup.NoAutoClose

    contentItem: RowLayout {
        spacing: 16
        VelmorCircularProgress {
            size: 32
            strokeWidth: 3
        }
        VelmorText {
            objectName: "backupProgressText"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            role: "bodyLarge"
            wrapMode: Text.Wrap
            text: dialog.text
        }
    }
}
