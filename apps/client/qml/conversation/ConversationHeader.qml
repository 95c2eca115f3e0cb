import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmor

// The conversation's header: the tappable picture and title with its status line, and the More
// menu whose entries are built each time it opens. The page decides when it shows (select mode
// puts the selection bar in its place).
Rectangle {
    id: header
    objectName: "conversationHeader"
    property var controller: null
    property bool showBack: false
    signal back()
    signal profileRequested()
    signal disappearRequested()

    implicitHeight: 64
    implicitWidth: 360
    color: VelmorTheme.surface
    z: 5

    function openMenu() {
        const entries = controller ? controller.menuEntries() : []
        menuEntries.model = entries
        menu.popup(moreButton, moreButton.width - menu.implicitWidth, moreButton.height)
    }
    function choose(value) {
        if (!controller) return
        if (value === "disappear") header.disappearRequested()
        else if (value === "safety") controller.showSafetyNumber()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: header.showBack ? 4 : 8
        anchors.rightMargin: 8
        spacing: 4
        VelmorIconButton {
            objectName: "backButton"
            visible: header.showBack
            iconName: "arrow_back"
            tip: "Back"
            iconColor: VelmorTheme.onSurface
            onClicked: header.back()
        }
        T.AbstractButton {
            id: lead
            objectName: "headerLead"
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            Layout.preferredHeight: 52
            focusPolicy: Qt.StrongFocus
            leftPadding: 8
            rightPadding: 12
            implicitWidth: leadRow.implicitWidth + leftPadding + rightPadding
            Accessible.name: header.controller ? header.controller.title : "Chat"
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: {
                Shell.services.selectionClick()
                header.profileRequested()
            }
            background: Rectangle {
                radius: 12
                color: VelmorTheme.alpha(VelmorTheme.onSurface, lead.down ? 12 : lead.hovered ? 6 : 0)
                VelmorFocusRing { target: lead; cornerRadius: 12 }
            }
            contentItem: RowLayout {
                id: leadRow
                spacing: 10
                ProfileAvatar {
                    objectName: "headerAvatar"
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                    radius: 20
                    displayName: header.controller ? header.controller.title : "Chat"
                    userId: header.controller ? header.controller.avatarUserId : ""
                    conversationId: header.controller ? header.controller.avatarConversationId : ""
                    group: header.controller ? header.controller.isGroup : false
                    channel: header.controller ? header.controller.isChannel : false
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Text {
                        objectName: "headerTitle"
                        Layout.fillWidth: true
                        Layout.maximumWidth: header.width - 160
                        text: header.controller ? header.controller.title : "Chat"
                        textFormat: Text.PlainText
                        font.family: VelmorType.heading
                        font.pixelSize: 18
                        font.weight: 600
                        font.letterSpacing: -0.2
                        color: VelmorTheme.onSurface
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        objectName: "headerSubtitle"
                        visible: text.length > 0
                        Layout.fillWidth: true
                        Layout.maximumWidth: header.width - 160
                        text: header.controller ? header.controller.subtitle : ""
                        textFormat: Text.PlainText
                        font.family: VelmorType.body
                        font.pixelSize: 12
                        font.weight: 500
                        color: header.controller && header.controller.subtitleIsTyping ? VelmorTheme.primary
                                                                                       : VelmorTheme.onSurfaceVariant
                        elide: Text.ElideRight
                    }
                }
            }
        }
        Item { Layout.fillWidth: true }
        VelmorIconButton {
            id: moreButton
            objectName: "moreButton"
            iconName: "more_vert"
            tip: "More"
            iconColor: VelmorTheme.onSurface
            onClicked: header.openMenu()
        }
    }

    VelmorMenu {
        id: menu
        objectName: "headerMenu"
        Instantiator {
            id: menuEntries
            model: []
            delegate: VelmorMenuItem {
                required property var modelData
                objectName: "menu_" + modelData.value
                text: modelData.text
                onTriggered: header.choose(modelData.value)
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
