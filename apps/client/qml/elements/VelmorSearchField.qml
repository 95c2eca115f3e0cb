import QtQuick
import Velmor

// Dense filled search field with a search icon, a pill outline and a clear button while it
// holds text.
VelmorTextField {
    id: field
    property string hint: ""
    signal cleared()
    signal edited(string text)

    dense: true
    placeholderText: hint
    cornerRadius: 22
    fillColor: VelmorTheme.alpha(VelmorTheme.surfaceContainerHighest, 70)
    idleBorder: "transparent"
    focusBorder: VelmorTheme.alpha(VelmorTheme.primary, 45)
    leadingIcon: "search"
    rightPadding: text.length > 0 ? 44 : 16
    inputMethodHints: Qt.ImhNoPredictiveText
    onTextEdited: field.edited(text)

    VelmorIconButton {
        id: clear
        objectName: "clearButton"
        visible: field.text.length > 0
        iconName: "close"
        tip: "Clear"
        width: 32
        height: 32
        contentItem: VelmorIcon { name: "close"; size: 18 }
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        onClicked: field.cleared()
    }
}
