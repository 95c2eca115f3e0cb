import QtQuick
import QtQuick.Layouts
import Velmor

// Every shared element and control, for the screenshots: `page` 0 shows the elements, 1 the
// controls (one with the keyboard focus ring), 2 a modal bottom sheet over a page, 3 a three-line
// text prompt, 4 the controls with a pop-up menu open.
Rectangle {
    id: gallery
    property int page: 0
    color: VelmorTheme.surface

    component Card: Rectangle {
        default property alias content: column.data
        property string heading: ""
        width: 372
        height: column.implicitHeight + 24
        radius: 12
        color: VelmorTheme.surfaceContainerHighest
        border.width: 1
        border.color: VelmorTheme.alpha(VelmorTheme.outline, 45)
        ColumnLayout {
            id: column
            x: 12
            y: 8
            width: parent.width - 24
            spacing: 8
            VelmorSectionLabel { Layout.fillWidth: true; leftInset: 0; topInset: 4; bottomInset: 0; text: parent.parent.heading }
        }
    }

    VelmorPageScroll {
        anchors.fill: parent
        visible: gallery.page === 0
        VelmorSectionLabel { Layout.fillWidth: true; text: "Shared elements" }
        RowLayout {
            Layout.leftMargin: 16
            spacing: 12
            ProfileAvatar { displayName: "ann lee"; userId: "u1"; radius: 24 }
            ProfileAvatar { displayName: "a"; radius: 24 }
            ProfileAvatar { displayName: "team blue"; group: true; radius: 24 }
            ProfileAvatar { displayName: "news"; channel: true; radius: 24 }
            ProfileAvatar { displayName: "Photo person"; userId: "gallery-photo"; radius: 24 }
            ProfileAvatar { displayName: "Photo channel"; conversationId: "gallery-photo"; channel: true; radius: 24 }
            VelmorStepDots { current: 0 }
            VelmorStepDots { current: 2 }
        }
        VelmorSearchField { Layout.fillWidth: true; Layout.margins: 16; hint: "Search people"; text: "ann" }
        VelmorNetworkBanner { Layout.fillWidth: true; shown: true }
        VelmorErrorBanner { Layout.fillWidth: true; Layout.margins: 16; text: "You\u2019re sending too quickly. Try again in a moment." }
        VelmorGroupCard {
            Layout.fillWidth: true
            implicitHeight: 112
            Column {
                width: parent.width
                VelmorListTile { width: parent.width; title: "Linked devices"; leadingIcon: "devices"; trailingIcon: "chevron_right" }
                VelmorListTile { width: parent.width; title: "Encrypted backups"; subtitle: "Last backup 3/7"; leadingIcon: "backup" }
            }
        }
        VelmorOrDivider { Layout.fillWidth: true; Layout.margins: 16 }
        RowLayout {
            Layout.margins: 16
            spacing: 12
            VelmorFilledButton { Layout.fillWidth: false; text: "Continue" }
            VelmorOutlinedButton { Layout.fillWidth: false; text: "Link this device" }
            VelmorTonalButton { text: "New chat"; iconName: "edit" }
            VelmorTextButton { text: "Cancel" }
            VelmorFilledButton { Layout.fillWidth: false; contentItem: VelmorBusyLabel { busy: true } }
        }
        VelmorBrandMark { Layout.margins: 16; tagline: "Private messages. Sign in to start chatting." }
        VelmorEmptyState { Layout.fillWidth: true; title: "No chats yet"; message: "Start a conversation with someone you know."; icon: "chat_bubble" }
    }

    Flickable {
        anchors.fill: parent
        visible: gallery.page === 1 || gallery.page === 4
        contentHeight: flow.implicitHeight + 32
        clip: true
        VelmorTopBar {
            id: topBar
            width: parent.width
            title: "Controls"
            showBack: true
            scrolledUnder: true
            VelmorIconButton { iconName: "search"; tip: "Search" }
            VelmorIconButton { id: moreButton; iconName: "more_vert"; tip: "More" }
        }
        Flow {
            id: flow
            x: 16
            y: topBar.height + 16
            width: parent.width - 32
            spacing: 16
            Card {
                heading: "Switches and segments"
                VelmorSwitch { Layout.fillWidth: true; text: "Read receipts"; checked: true }
                VelmorSwitch { Layout.fillWidth: true; text: "Typing indicators" }
                VelmorSwitch { Layout.fillWidth: true; text: "Disabled"; enabled: false }
                VelmorSegmentedButton { Layout.fillWidth: true; segments: ["System", "Light", "Dark"]; currentIndex: 1 }
            }
            Card {
                heading: "Chips"
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    VelmorFilterChip { text: "All"; checked: true }
                    VelmorFilterChip { text: "Unread" }
                    VelmorFilterChip { text: "Groups"; secondaryText: "3" ; checked: true }
                    VelmorInputChip { text: "ann lee" }
                    VelmorInputChip { text: "bo"; iconName: "person" }
                }
            }
            Card {
                heading: "List tiles"
                VelmorListTile { Layout.fillWidth: true; title: "Ann Lee"; subtitle: "See you tomorrow"; trailingText: "14:05"; leading: Component { ProfileAvatar { displayName: "Ann Lee"; radius: 20 } } }
                VelmorListTile { Layout.fillWidth: true; title: "Notifications"; leadingIcon: "notifications"; trailing: Component { VelmorSwitch { checked: true } } }
                VelmorListTile { Layout.fillWidth: true; title: "Delete account"; leadingIcon: "delete"; destructive: true }
            }
            Card {
                heading: "Progress and actions"
                RowLayout {
                    spacing: 16
                    VelmorCircularProgress { }
                    VelmorCircularProgress { indeterminate: false; value: 0.66; trackColor: VelmorTheme.primaryContainer }
                    VelmorFab { iconName: "edit"; tip: "New chat" }
                    VelmorFab { iconName: "add"; text: "New group" }
                }
                VelmorLinearProgress { Layout.fillWidth: true; value: 0.4 }
                VelmorLinearProgress { Layout.fillWidth: true; indeterminate: true }
            }
            Card {
                heading: "Radio list"
                VelmorRadioList {
                    Layout.fillWidth: true
                    currentIndex: 1
                    options: ["Off", { label: "1 hour", subtitle: "Messages disappear an hour after they are read" }, "1 day"]
                }
            }
            Card {
                heading: "Focus and text"
                VelmorTextButton { id: focused; text: "Focused with Tab" }
                VelmorTextField { Layout.fillWidth: true; label: "Display name"; text: "Ann" }
            }
        }
        VelmorMenu {
            id: menu
            VelmorMenuItem { text: "Mark as read"; iconName: "mark_chat_read" }
            VelmorMenuItem { text: "Mute"; iconName: "notifications_off" }
            VelmorMenuItem { text: "Delete chat"; iconName: "delete"; destructive: true }
        }
    }

    Item {
        anchors.fill: parent
        visible: gallery.page === 2 || gallery.page === 3
        VelmorTopBar { id: sheetBar; width: parent.width; title: "Conversation" }
        VelmorEmptyState { anchors.centerIn: parent; title: "A page under a sheet"; message: "The scrim dims it."; icon: "chat_bubble" }
        VelmorBottomSheet {
            id: sheet
            Column {
                width: parent.width
                VelmorSectionLabel { width: parent.width; text: "Disappearing messages" }
                VelmorRadioList { width: parent.width; currentIndex: 0; options: ["Off", "30 seconds", "5 minutes", "1 hour", "1 day"] }
            }
        }
    }

    Component {
        id: promptComponent
        VelmorTextPrompt {
            title: "Group description"
            label: "Description"
            maxLines: 3
            maxLength: 140
            initial: "Weekend hikes and the photos from them.\nNew people welcome."
        }
    }

    function show() {
        if (page === 1) {
            focused.forceActiveFocus(Qt.TabFocusReason)
        } else if (page === 4) {
            menu.openAt(moreButton, moreButton.width - 200, moreButton.height)
        } else if (page === 2) {
            sheet.open()
        } else if (page === 3) {
            promptComponent.createObject(gallery).open()
        }
    }
    onPageChanged: show()
    Component.onCompleted: show()
}
