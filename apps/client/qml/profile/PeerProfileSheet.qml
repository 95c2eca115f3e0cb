import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmor

// The conversation profile sheet. The conversation screen places one and calls `open(...)` when its
// header asks for the profile; `safetyNumberRequested` follows "Safety number" after the sheet has
// closed and the next frame was drawn.
Item {
    id: root
    objectName: "peerProfileSheetHost"
    signal safetyNumberRequested()
    readonly property alias controller: profile
    readonly property alias sheet: sheet
    property var lastPopup: null
    property bool _safetyNumberPending: false

    function open(conversationId, title, isGroup, isChannel, peerUserId, peerUsername) {
        profile.open(conversationId, title, isGroup, isChannel, peerUserId || "", peerUsername || "")
        sheet.open()
    }
    function close() { sheet.close() }

    PeerProfileController {
        id: profile
        onCloseRequested: sheet.close()
        onSafetyNumberRequested: root._safetyNumberPending = true
        onConfirmRemoveContact: (userId, username) => root.show(removeContactDialog, { username: username, userId: userId })
        onNicknamePrompt: (initial, hint) => root.show(nicknamePrompt, { initial: initial, hint: hint })
        onReportRequested: (conversationId, userId, username) => root.show(reportDialog,
            { conversationId: conversationId, userId: userId, username: username })
        onConfirmBlock: (userId, username, text, peer) => root.show(blockDialog,
            { text: text, userId: userId, username: username, peer: peer })
        onAddMemberPicker: (title, excluded) => root.show(pickerDialog, { title: title, excludeUsernames: excluded })
        onConfirmLeave: (title, text) => root.show(leaveDialog, { title: title, text: text })
        onRenamePrompt: (title, initial) => root.show(renamePrompt, { title: title, initial: initial })
        onPhotoMenu: (hasPhoto) => root.show(photoSheet, { hasPhoto: hasPhoto })
    }
    // The callback runs once the sheet has closed and the next frame was drawn.
    Timer {
        id: afterFrame
        interval: 0
        onTriggered: root.safetyNumberRequested()
    }

    function show(component, properties) {
        lastPopup = component.createObject(T.Overlay.overlay ? T.Overlay.overlay : root, properties)
        lastPopup.open()
    }

    Component {
        id: removeContactDialog
        ConfirmRemoveContactDialog {
            property string userId: ""
            onAnswered: (remove) => { if (remove) profile.removeContact(userId) }
        }
    }
    Component {
        id: nicknamePrompt
        VelmorTextPrompt {
            title: "Nickname"
            label: "Name on this device"
            confirmLabel: "Save"
            maxLength: 40
            capitalization: Qt.ImhPreferUppercase
            onFinished: (result) => { if (result !== null) profile.saveNickname(result) }
        }
    }
    Component {
        id: reportDialog
        ReportUserDialog {}
    }
    Component {
        id: blockDialog
        ConfirmActionDialog {
            property string userId: ""
            property string username: ""
            property bool peer: false
            title: "Block on this device?"
            actionLabel: "Block"
            onAnswered: (confirmed) => { if (confirmed) profile.block(userId, username, peer) }
        }
    }
    Component {
        id: leaveDialog
        ConfirmActionDialog {
            actionLabel: "Leave"
            onAnswered: (confirmed) => { if (confirmed) profile.leaveConversation() }
        }
    }
    Component {
        id: pickerDialog
        PersonPickerDialog {
            showSaveAction: true
            onChosen: (person) => profile.addPicked(person.username)
        }
    }
    Component {
        id: renamePrompt
        VelmorTextPrompt {
            confirmLabel: "Save"
            maxLength: 128
            capitalization: Qt.ImhPreferUppercase
            onFinished: (result) => { if (result !== null) profile.renameTo(result) }
        }
    }
    Component {
        id: photoSheet
        VelmorBottomSheet {
            id: photoMenu
            objectName: "photoMenu"
            property bool hasPhoto: false
            height: implicitHeight
            onOpened: firstChoice.forceActiveFocus()
            onClosed: destroy()
            Column {
                width: parent.width
                VelmorListTile {
                    id: firstChoice
                    objectName: "choosePhoto"
                    width: parent.width
                    leadingIcon: "photo_library"
                    title: photoMenu.hasPhoto ? "Change photo" : "Choose photo"
                    onClicked: { photoMenu.close(); profile.choosePhoto() }
                }
                VelmorListTile {
                    objectName: "removePhoto"
                    visible: photoMenu.hasPhoto
                    width: parent.width
                    leadingIcon: "delete"
                    title: "Remove photo"
                    destructive: true
                    onClicked: { photoMenu.close(); profile.removePhoto() }
                }
            }
        }
    }

    VelmorBottomSheet {
        id: sheet
        objectName: "peerProfileSheet"
        height: implicitHeight
        onOpened: (profile.isGroup ? (renameTile.visible ? renameTile : encryption) : (peerActions.visible ? contactTile : encryption)).forceActiveFocus()
        onClosed: {
            profile.leave()
            if (root._safetyNumberPending) {
                root._safetyNumberPending = false
                afterFrame.start()
            }
        }

        Flickable {
            id: scroller
            objectName: "sheetScroller"
            width: parent.width
            height: Math.min(content.height, (sheet.parent ? sheet.parent.height * 0.9 : 600) - sheet.topPadding - sheet.bottomPadding)
            contentHeight: content.height
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Column {
                id: content
                width: scroller.width
                spacing: 0

                Item {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: avatar.width
                    height: avatar.height
                    ProfileAvatar {
                        id: avatar
                        objectName: "sheetAvatar"
                        displayName: profile.shownName
                        conversationId: profile.isGroup ? profile.conversationId : ""
                        group: profile.isGroup && !profile.isChannel
                        channel: profile.isChannel
                        radius: 36
                    }
                    Rectangle {
                        objectName: "cameraBadge"
                        visible: profile.canEditMeta
                        width: 26; height: 26; radius: 13
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        color: VelmorTheme.primary
                        VelmorIcon { anchors.centerIn: parent; name: "photo_camera"; size: 16; color: VelmorTheme.onPrimary }
                    }
                    T.AbstractButton {
                        id: photoButton
                        objectName: "photoButton"
                        anchors.fill: parent
                        enabled: profile.canEditMeta && !profile.renaming
                        activeFocusOnTab: enabled
                        onClicked: profile.photoTapped()
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        VelmorFocusRing { target: photoButton; cornerRadius: avatar.cornerRadius }
                    }
                }
                Item { width: 1; height: 12 }
                VelmorText {
                    objectName: "shownName"
                    x: 24; width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    role: "titleLarge"
                    wrapMode: Text.Wrap
                    text: profile.shownName
                }
                VelmorText {
                    objectName: "peerUsernameLine"
                    visible: profile.peerUsername.length > 0
                    x: 24; width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    role: "bodyMedium"
                    color: VelmorTheme.onSurfaceVariant
                    text: "@" + profile.peerUsername
                }
                VelmorText {
                    objectName: "secondaryName"
                    visible: profile.secondaryName.length > 0
                    x: 24; width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    role: "bodySmall"
                    color: VelmorTheme.onSurfaceVariant
                    text: profile.secondaryName
                }
                Item { width: 1; height: 16 }

                Column {
                    id: peerActions
                    objectName: "peerActions"
                    visible: profile.showPeerActions
                    width: parent.width
                    VelmorListTile {
                        id: contactTile
                        objectName: "contactTile"
                        width: parent.width
                        leadingIcon: profile.contactSaved ? "person" : "person_add"
                        title: profile.contactSaved ? "Remove contact" : "Save contact"
                        onClicked: profile.togglePeerContact()
                    }
                    VelmorListTile {
                        objectName: "nicknameTile"
                        visible: profile.contactSaved
                        width: parent.width
                        leadingIcon: "badge"
                        title: profile.nicknameAction
                        onClicked: profile.editNickname()
                    }
                    VelmorListTile {
                        objectName: "reportTile"
                        width: parent.width
                        leadingIcon: "flag"
                        title: "Report"
                        onClicked: profile.reportPeer()
                    }
                    VelmorListTile {
                        objectName: "blockTile"
                        width: parent.width
                        leadingIcon: profile.peerBlocked ? "person_off" : "block"
                        title: profile.peerBlocked ? "Unblock on this device" : "Block on this device"
                        onClicked: profile.togglePeerBlock()
                    }
                }
                VelmorListTile {
                    id: renameTile
                    objectName: "renameTile"
                    visible: profile.canEditMeta
                    enabled: !profile.renaming
                    width: parent.width
                    leadingIcon: "edit"
                    title: profile.isChannel ? "Rename channel" : "Rename group"
                    onClicked: profile.rename()
                }
                VelmorListTile {
                    id: encryption
                    objectName: "encryptionLine"
                    width: parent.width
                    leadingIcon: "lock"
                    title: profile.encryptionLine
                }

                Column {
                    objectName: "membersSection"
                    visible: profile.isGroup
                    width: parent.width
                    VelmorSectionLabel { text: profile.isChannel ? "Subscribers" : "Members" }
                    VelmorListTile {
                        objectName: "addMemberTile"
                        visible: profile.canManageMembers
                        width: parent.width
                        leadingIcon: "person_add"
                        title: profile.isChannel ? "Add subscriber" : "Add member"
                        onClicked: profile.addMember()
                    }
                    VelmorCircularProgress {
                        objectName: "membersSpinner"
                        visible: profile.membersBody === PeerProfileController.Loading
                        anchors.horizontalCenter: parent.horizontalCenter
                        size: 28
                    }
                    VelmorText {
                        objectName: "membersMessage"
                        visible: profile.membersBody === PeerProfileController.Error || profile.membersBody === PeerProfileController.Empty
                        x: 16; width: parent.width - 32
                        topPadding: 8; bottomPadding: 8
                        role: "bodyMedium"
                        wrapMode: Text.Wrap
                        color: profile.membersBody === PeerProfileController.Error ? VelmorTheme.error : VelmorTheme.onSurfaceVariant
                        text: profile.membersBody === PeerProfileController.Error ? profile.membersError : "No members"
                    }
                    ListView {
                        id: memberList
                        objectName: "memberList"
                        visible: profile.membersBody === PeerProfileController.List
                        width: parent.width
                        height: visible ? Math.min(contentHeight, 240) : 0
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        model: profile.members
                        delegate: MemberRow {}
                    }
                    VelmorListTile {
                        objectName: "leaveTile"
                        visible: profile.canLeave
                        width: parent.width
                        leadingIcon: "logout"
                        destructive: true
                        title: profile.isChannel ? "Leave channel" : "Leave group"
                        onClicked: profile.askLeave()
                    }
                }
                Item {
                    visible: !profile.isGroup
                    x: 24; width: parent.width - 48
                    height: safetyButton.implicitHeight + 8
                    VelmorTonalButton {
                        id: safetyButton
                        objectName: "safetyNumberButton"
                        width: parent.width
                        y: 8
                        iconName: "shield"
                        text: "Safety number"
                        onClicked: profile.safetyNumber()
                    }
                }
                Item { width: 1; height: 16 }
            }
        }
    }

    component MemberRow: Item {
        id: row
        required property int index
        required property string userId
        required property string username
        required property string name
        required property string displayName
        required property string subtitle
        required property bool hasControls
        required property bool saved
        required property bool blocked
        required property bool canPromote
        required property bool canDemote
        required property bool canRemove
        objectName: "memberRow_" + username
        width: ListView.view ? ListView.view.width : 0
        height: 64

        VelmorDivider { visible: row.index > 0; width: parent.width; anchors.top: parent.top }
        ProfileAvatar {
            id: memberAvatar
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            displayName: row.name
            userId: row.userId
            radius: 20
        }
        Column {
            anchors.left: memberAvatar.right
            anchors.leftMargin: 12
            anchors.right: controls.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            VelmorText {
                width: parent.width
                role: "titleSmall"
                font.weight: 600
                elide: Text.ElideRight
                text: row.name
            }
            VelmorText {
                objectName: "memberSubtitle"
                width: parent.width
                role: "bodySmall"
                color: VelmorTheme.onSurfaceVariant
                elide: Text.ElideRight
                text: row.subtitle
            }
        }
        Row {
            id: controls
            visible: row.hasControls
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            VelmorIconButton {
                objectName: "memberContact"
                iconName: row.saved ? "person" : "person_add"
                tip: row.saved ? "Remove contact" : "Save contact"
                onClicked: profile.toggleContact(row.displayName, row.userId, row.username)
            }
            VelmorIconButton {
                id: menuButton
                objectName: "memberMenuButton"
                iconName: "more_vert"
                tip: "More"
                onClicked: menu.openAt(menuButton, 0, menuButton.height)
            }
        }
        VelmorMenu {
            id: menu
            objectName: "memberMenu"
            VelmorMenuItem { objectName: "menuReport"; text: "Report"; onTriggered: profile.reportMember(row.userId, row.username) }
            VelmorMenuItem {
                objectName: "menuBlock"
                text: row.blocked ? "Unblock on this device" : "Block on this device"
                onTriggered: profile.toggleMemberBlock(row.userId, row.username)
            }
            VelmorMenuItem {
                objectName: "menuPromote"
                visible: row.canPromote; height: visible ? implicitHeight : 0
                text: "Make admin"
                onTriggered: profile.memberAction(row.userId, row.username, "promote")
            }
            VelmorMenuItem {
                objectName: "menuDemote"
                visible: row.canDemote; height: visible ? implicitHeight : 0
                text: "Make member"
                onTriggered: profile.memberAction(row.userId, row.username, "demote")
            }
            VelmorMenuItem {
                objectName: "menuRemove"
                visible: row.canRemove; height: visible ? implicitHeight : 0
                text: "Remove"
                destructive: true
                onTriggered: profile.memberAction(row.userId, row.username, "kick")
            }
        }
    }
}
