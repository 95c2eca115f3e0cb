import QtQuick
import Velmor

// The new-conversation menu: a new message, a new group or a new channel.
VelmorBottomSheet {
    id: sheet
    objectName: "newChatSheet"
    signal chosen(string kind)
    property string _kind: ""

    // The chosen flow starts once the sheet is gone and has given the focus back, so that its
    // dialog keeps the focus it takes.
    function choose(kind) {
        _kind = kind
        close()
    }
    onClosed: {
        const kind = _kind
        _kind = ""
        if (kind.length > 0) chosen(kind)
    }

    Column {
        id: entries
        width: parent ? parent.width : 0
        VelmorText {
            x: 24
            width: parent.width - 48
            role: "titleMedium"
            text: "New chat"
            textFormat: Text.PlainText
            bottomPadding: 8
        }
        Repeater {
            model: [
                { kind: "message", title: "New message", subtitle: "Contacts or search @username", icon: "person_add" },
                { kind: "group", title: "New group", subtitle: "", icon: "group_add" },
                { kind: "channel", title: "New channel", subtitle: "", icon: "campaign" }
            ]
            VelmorListTile {
                required property var modelData
                required property int index
                objectName: "newChat_" + modelData.kind
                width: entries.width
                focus: index === 0
                title: modelData.title
                subtitle: modelData.subtitle
                leading: Component {
                    Rectangle {
                        width: 40
                        height: 40
                        radius: 20
                        color: VelmorTheme.primaryContainer
                        VelmorIcon {
                            anchors.centerIn: parent
                            name: modelData.icon
                            size: 22
                            color: VelmorTheme.onPrimaryContainer
                        }
                    }
                }
                onClicked: sheet.choose(modelData.kind)
            }
        }
    }
}
