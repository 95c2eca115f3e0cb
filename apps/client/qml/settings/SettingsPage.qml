import QtQuick
import QtQuick.Layouts
import Velmor

// The settings tab (/settings): profile, shortcuts, theme, security, devices, privacy and the
// encrypted backups. The controller decides; this file lays out and opens what it asks for.
Rectangle {
    id: page
    objectName: "settingsPage"
    property string pageName: "SettingsPage"
    property var params: ({})
    readonly property alias controller: settings
    // The dialog or sheet opened last (tests reach them here).
    property var lastPopup: null
    // Where the integrator puts the "Check for updates" row and the app lock switch row.
    readonly property alias updatesSlot: updatesSlot
    readonly property alias appLockSlot: appLockSlot
    // The profile header asks for the display-name dialog (another screen's) with the current name.
    signal displayNameDialogRequested(string displayName)
    color: VelmorTheme.surface

    SettingsPageController {
        id: settings
        objectName: "settingsController"
        onDisplayNameDialogRequested: (name) => {
            page.displayNameDialogRequested(name)
            displayNameDialog.open(name)
        }
        onPhotoSheetRequested: (hasPhoto) => page.openPopup(photoSheet, { hasPhoto: hasPhoto })
        onLinkSheetRequested: page.openPopup(linkSheet, {})
        onRevokeConfirmRequested: (deviceId, text) => page.openPopup(revokeDialog, { deviceId: deviceId, text: text })
    }
    DisplayNameDialog { id: displayNameDialog }
    Connections {
        target: settings.backup
        function onExportPassphraseRequested() { page.openPopup(exportPrompt, {}) }
        function onRestoreChoiceRequested(choices) { page.openPopup(restoreChoice, { choices: choices }) }
        function onRestorePassphraseRequested() { page.openPopup(restorePrompt, {}) }
    }
    Component.onDestruction: settings.leave()

    function openPopup(component, properties) {
        lastPopup = component.createObject(page, properties)
        lastPopup.open()
        return lastPopup
    }

    Component { id: photoSheet; PhotoSheet { controller: settings } }
    Component { id: linkSheet; LinkDeviceSheet { controller: settings } }
    Component {
        id: revokeDialog
        RevokeDeviceDialog { onAnswered: (revoke) => { if (revoke) settings.revoke(deviceId) } }
    }
    Component {
        id: restoreChoice
        RestoreChoiceDialog { onChosen: (backupId) => settings.backup.choose(backupId) }
    }
    Component {
        id: exportPrompt
        VelmorTextPrompt {
            objectName: "exportPrompt"
            title: "Encrypt backup"
            label: "Passphrase"
            hint: "Choose a strong passphrase"
            confirmLabel: "Export"
            obscure: true
            onFinished: (result) => settings.backup.exportWith(result)
        }
    }
    Component {
        id: restorePrompt
        VelmorTextPrompt {
            objectName: "restorePrompt"
            title: "Backup passphrase"
            label: "Passphrase"
            confirmLabel: "Restore"
            obscure: true
            onFinished: (result) => settings.backup.restoreWith(result)
        }
    }
    BackupProgressDialog {
        id: progress
        text: settings.backup ? settings.backup.progressText : ""
        readonly property bool busy: settings.backup !== null && settings.backup.busy
        onBusyChanged: busy ? open() : close()
    }

    VelmorTopBar {
        id: bar
        objectName: "settingsTopBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Settings"
        scrolledUnder: scroll.contentY > 0
    }

    VelmorPageScroll {
        id: scroll
        objectName: "settingsScroll"
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        SettingsSection {
            VelmorListTile {
                objectName: "profileHeader"
                visible: settings.signedIn
                width: parent.width
                title: settings.displayName
                subtitle: "@" + settings.username
                trailingIcon: "chevron_right"
                leading: Component {
                    ProfileAvatar {
                        radius: 40
                        userId: settings.userId
                        displayName: settings.displayName
                    }
                }
                onClicked: settings.editDisplayName()
            }
            VelmorListTile {
                objectName: "profilePhotoRow"
                visible: settings.signedIn
                width: parent.width
                leadingIcon: "photo_camera"
                title: "Profile photo"
                subtitle: settings.photoSubtitle
                onClicked: settings.openPhotoSheet()
            }
            VelmorListTile {
                objectName: "contactsRow"
                width: parent.width
                leadingIcon: "contacts"
                title: "Contacts"
                subtitle: "Saved @usernames · on this device"
                trailingIcon: "chevron_right"
                onClicked: settings.go("/contacts")
            }
            Item {
                objectName: "bindingsLoading"
                visible: settings.signedIn && settings.bindingsState === SettingsPageController.Loading
                width: parent.width
                height: visible ? loadingTile.implicitHeight : 0
                VelmorListTile {
                    id: loadingTile
                    width: parent.width
                    focusPolicy: Qt.NoFocus
                    title: "Loading bindings…"
                    leading: Component { VelmorCircularProgress { size: 20; strokeWidth: 2 } }
                }
            }
            VelmorListTile {
                objectName: "bindingsFailed"
                visible: settings.signedIn && settings.bindingsState === SettingsPageController.Failed
                width: parent.width
                focusPolicy: Qt.NoFocus
                leadingIcon: "error"
                title: "Could not load account"
                subtitle: settings.bindingsError
                subtitleLines: 2
            }
            VelmorListTile {
                objectName: "bindingsNone"
                visible: settings.signedIn && settings.bindingsState === SettingsPageController.None
                width: parent.width
                focusPolicy: Qt.NoFocus
                leadingIcon: "alternate_email"
                title: "No bindings"
                subtitle: "Email/phone not linked yet"
            }
            Repeater {
                model: settings.signedIn && settings.bindingsState === SettingsPageController.List ? settings.bindings : []
                VelmorListTile {
                    required property var modelData
                    objectName: "binding"
                    width: parent ? parent.width : 0
                    focusPolicy: Qt.NoFocus
                    leadingIcon: modelData.subtitle === "Phone" ? "call" : "mail"
                    title: modelData.title
                    subtitle: modelData.subtitle
                }
            }
        }

        SettingsSection {
            label: "Using Velmor"
            VelmorListTile {
                objectName: "usernameRow"
                visible: settings.signedIn
                width: parent.width
                leadingIcon: "alternate_email"
                title: "Your username"
                subtitle: "@" + settings.username + " — share this so people can message you"
                subtitleLines: 2
                trailingIcon: "content_copy"
                onClicked: settings.copyUsername()
            }
            VelmorListTile {
                objectName: "startChatRow"
                width: parent.width
                leadingIcon: "chat"
                title: "Start a chat"
                subtitle: "New chat in the Chats tab — search by username"
                onClicked: settings.go("/chats")
            }
            VelmorListTile {
                objectName: "nearbyRow"
                width: parent.width
                leadingIcon: "bluetooth"
                title: "Chat without internet"
                subtitle: "Nearby uses Bluetooth when you’re in the same place"
                onClicked: settings.go("/nearby")
            }
            // The "Check for updates" row goes here.
            Column {
                id: updatesSlot
                objectName: "updatesSlot"
                width: parent.width
                UpdateSettingRow { width: parent.width }
            }
        }

        SettingsSection {
            label: "Appearance"
            VelmorListTile {
                objectName: "themeRow"
                width: parent.width
                focusPolicy: Qt.NoFocus
                leadingIcon: "palette"
                title: "Theme"
                subtitle: settings.themeSubtitle
            }
            Item {
                width: parent.width
                height: themeChoice.implicitHeight + 16
                VelmorSegmentedButton {
                    id: themeChoice
                    objectName: "themeChoice"
                    x: 16
                    width: parent.width - 32
                    segments: ["Auto", "Daylight", "Night"]
                    currentIndex: settings.themeIndex
                    onActivated: (index) => settings.setThemeIndex(index)
                }
            }
        }

        SettingsSection {
            label: "Security"
            VelmorListTile {
                objectName: "encryptionRow"
                width: parent.width
                focusPolicy: Qt.NoFocus
                leadingIcon: settings.cryptoReady ? "lock" : "lock_open"
                title: "Encryption"
                subtitle: settings.encryptionText
                subtitleLines: 2
            }
            VelmorListTile {
                objectName: "encryptionIdRow"
                visible: settings.signedIn
                width: parent.width
                focusPolicy: Qt.NoFocus
                leadingIcon: "fingerprint"
                title: "This device’s encryption ID"
                subtitle: " "
                VelmorText {
                    objectName: "encryptionId"
                    textFormat: Text.PlainText
                    x: 56
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 12
                    font.family: "monospace"
                    color: VelmorTheme.onSurfaceVariant
                    text: settings.encryptionId
                }
            }
            VelmorListTile {
                objectName: "howItWorksRow"
                width: parent.width
                focusPolicy: Qt.NoFocus
                leadingIcon: "shield"
                title: "How it works"
                subtitle: "Messages are encrypted on this device. The server never sees them."
                subtitleLines: 2
            }
            // The app lock switch row goes here (signed in only).
            Column {
                id: appLockSlot
                objectName: "appLockSlot"
                visible: settings.signedIn
                width: parent.width
                AppLockSettingRow { width: parent.width }
            }
            VelmorListTile {
                id: pushRow
                objectName: "pushRow"
                visible: settings.signedIn
                width: parent.width
                enabled: !settings.pushBusy
                leadingIcon: "notifications"
                title: "Push notifications"
                subtitle: settings.pushSubtitle
                subtitleLines: 2
                onClicked: settings.setPushEnabled(!settings.pushEnabled)
                trailing: Component {
                    VelmorSwitch {
                        objectName: "pushSwitch"
                        focusPolicy: Qt.NoFocus
                        checked: settings.pushEnabled
                        enabled: !settings.pushBusy
                        onToggled: settings.setPushEnabled(checked)
                    }
                }
            }
        }

        SettingsSection {
            label: "Devices"
            visible: settings.signedIn
            VelmorListTile {
                objectName: "linkDeviceRow"
                width: parent.width
                enabled: !settings.linking
                leadingIcon: "qr_code_2"
                title: "Link another device"
                subtitle: "Scan a QR code on a new device to sign in"
                onClicked: settings.linkDevice()
            }
            Repeater {
                model: settings.devices
                VelmorListTile {
                    id: deviceTile
                    required property string deviceId
                    required property string name
                    required property bool current
                    required property string detail
                    objectName: "device_" + deviceId
                    width: parent ? parent.width : 0
                    focusPolicy: current ? Qt.NoFocus : Qt.StrongFocus
                    leadingIcon: "computer"
                    title: name
                    subtitle: detail
                    onClicked: if (!current) settings.askRevoke(deviceId)
                    trailing: Component {
                        Item {
                            implicitWidth: deviceTile.current ? chip.implicitWidth : revokeButton.implicitWidth
                            implicitHeight: Math.max(chip.implicitHeight, revokeButton.implicitHeight)
                            VelmorChip {
                                id: chip
                                visible: deviceTile.current
                                anchors.verticalCenter: parent.verticalCenter
                                focusPolicy: Qt.NoFocus
                                text: "Current"
                            }
                            VelmorIconButton {
                                id: revokeButton
                                objectName: "revokeButton"
                                visible: !deviceTile.current
                                anchors.verticalCenter: parent.verticalCenter
                                focusPolicy: Qt.NoFocus
                                iconName: "delete"
                                tip: "Revoke device"
                                onClicked: settings.askRevoke(deviceTile.deviceId)
                            }
                        }
                    }
                }
            }
        }

        SettingsSection {
            label: "Privacy"
            VelmorListTile {
                objectName: "privacyRow"
                width: parent.width
                leadingIcon: "privacy_tip"
                title: "Privacy policy"
                subtitle: "What we store, and what we never see"
                trailingIcon: "chevron_right"
                onClicked: settings.openLegal("/settings/privacy")
            }
            VelmorListTile {
                objectName: "termsRow"
                width: parent.width
                leadingIcon: "gavel"
                title: "Terms of use"
                subtitle: "App Store, Play, and Windows terms"
                trailingIcon: "chevron_right"
                onClicked: settings.openLegal("/settings/terms")
            }
            VelmorListTile {
                objectName: "supportRow"
                width: parent.width
                leadingIcon: "help"
                title: "Help & support"
                subtitle: settings.supportEmail
                onClicked: settings.copySupport()
            }
            VelmorListTile {
                objectName: "deleteAccountRow"
                visible: settings.signedIn
                width: parent.width
                destructive: true
                leadingIcon: "delete_forever"
                title: "Delete account"
                subtitle: "Permanently remove your account and server data"
                trailingIcon: "chevron_right"
                onClicked: settings.go("/settings/delete-account")
            }
        }

        SettingsSection {
            label: "Advanced"
            visible: settings.signedIn
            VelmorListTile {
                objectName: "exportBackupRow"
                width: parent.width
                enabled: settings.backup !== null && !settings.backup.busy
                leadingIcon: "cloud_upload"
                title: "Export encrypted backup"
                subtitle: "Sealed conversation metadata · passphrase never leaves device"
                subtitleLines: 2
                onClicked: settings.backup.beginExport()
            }
            VelmorListTile {
                objectName: "restoreBackupRow"
                width: parent.width
                enabled: settings.backup !== null && !settings.backup.busy
                leadingIcon: "cloud_download"
                title: "Restore encrypted backup"
                subtitle: "Rehydrate conversation list from a prior backup"
                subtitleLines: 2
                onClicked: settings.backup.beginRestore()
            }
            VelmorListTile {
                objectName: "backupStatusRow"
                visible: subtitle.length > 0
                width: parent.width
                focusPolicy: Qt.NoFocus
                leadingIcon: "cloud_done"
                title: "Backups on the server"
                subtitle: settings.backup ? settings.backup.statusText : ""
            }
            VelmorListTile {
                objectName: "signOutRow"
                width: parent.width
                leadingIcon: "logout"
                title: "Sign out"
                onClicked: settings.signOut()
            }
        }
    }
}
