import QtQuick
import Velmor

// A place whose screen comes later: its title and nothing else.
Rectangle {
    id: page
    property string pageName: ""
    property var params: ({})
    color: VelmorTheme.surface

    VelmorText {
        textFormat: Text.PlainText
        id: heading
        objectName: "pageTitle"
        x: 24
        y: 20
        width: page.width - 48
        role: "titleLarge"
        font.letterSpacing: -0.3
        text: Routes.title(page.pageName)
    }
    VelmorEmptyState {
        anchors.centerIn: parent
        width: Math.min(parent.width, 424)
        title: Routes.title(page.pageName)
        message: page.params && page.params.id !== undefined ? page.params.id : ""
        icon: "inbox"
    }
}
