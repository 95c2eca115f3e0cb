import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as T
import Velmor

// The signed-out screen at "/auth". Its steps and rules live in AuthPageController; this file lays
// them out and forwards what the person does.
Rectangle {
    id: page
    objectName: "authPage"
    property string pageName: ""
    property var params: ({})
    readonly property alias controller: auth
    color: VelmorTheme.surface

    AuthPageController {
        id: auth
        onNavigate: (location) => Shell.router.go(location)
    }
    Component.onDestruction: auth.dismiss()

    AuthRestoring {
        objectName: "authRestoring"
        anchors.fill: parent
        visible: auth.restoring || auth.unreachable
        unreachable: auth.unreachable && !auth.restoring
        onRetry: auth.retryRestore()
    }

    Flickable {
        id: scroller
        objectName: "authForm"
        anchors.fill: parent
        // Hidden, not unloaded: the typed values and the step stay while a sign-in runs.
        visible: !auth.restoring && !auth.unreachable
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 64)
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        T.ScrollBar.vertical: T.ScrollBar { policy: T.ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            width: Math.min(420, scroller.width - 48)
            x: (scroller.width - width) / 2
            y: Math.max(32, (scroller.height - implicitHeight) / 2)
            spacing: 0

            VelmorBrandMark {
                Layout.fillWidth: true
                compact: scroller.height < 900
                tagline: "Private messages. Sign in to start chatting."
            }

            VelmorOutlinedButton {
                id: googleButton
                objectName: "googleButton"
                Layout.topMargin: 24
                visible: auth.googleShown
                enabled: !auth.busy
                text: "Continue with Google"
                contentItem: Row {
                    spacing: 10
                    Item {
                        width: parent.width / 2 - googleLabel.implicitWidth / 2 - 28
                        height: 1
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "G"
                        textFormat: Text.PlainText
                        font.family: VelmorType.heading
                        font.pixelSize: 18
                        font.weight: 700
                        color: googleButton.enabled ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                    }
                    Text {
                        id: googleLabel
                        anchors.verticalCenter: parent.verticalCenter
                        text: googleButton.text
                        textFormat: Text.PlainText
                        font: googleButton.font
                        color: googleButton.enabled ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                    }
                }
                onClicked: {
                    Shell.services.selectionClick()
                    auth.continueWithGoogle()
                }
            }
            VelmorOrDivider {
                Layout.fillWidth: true
                Layout.topMargin: 16
                visible: auth.googleShown
            }

            VelmorStepDots {
                objectName: "stepDots"
                Layout.topMargin: 20
                visible: !auth.linkMode
                current: auth.stepIndex
            }

            VelmorText {
                objectName: "stepTitle"
                textFormat: Text.PlainText
                Layout.topMargin: 12
                Layout.fillWidth: true
                role: "titleLarge"
                wrapMode: Text.Wrap
                text: auth.title
            }
            VelmorText {
                objectName: "stepLine"
                textFormat: Text.PlainText
                Layout.topMargin: 6
                Layout.fillWidth: true
                role: "bodyMedium"
                color: VelmorTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                text: auth.subtitle
            }

            // The fields of the current step; the groups cross-fade when the step changes.
            Item {
                id: fields
                objectName: "authFields"
                Layout.topMargin: 16
                Layout.fillWidth: true
                implicitHeight: state === "Code" ? codeGroup.implicitHeight
                              : state === "Profile" ? profileGroup.implicitHeight
                              : state === "LinkCode" ? linkGroup.implicitHeight : destinationGroup.implicitHeight
                state: auth.stepName
                states: [
                    State { name: "Destination"; PropertyChanges { target: destinationGroup; shown: true } },
                    State { name: "Code"; PropertyChanges { target: codeGroup; shown: true } },
                    State { name: "Profile"; PropertyChanges { target: profileGroup; shown: true } },
                    State { name: "LinkCode"; PropertyChanges { target: linkGroup; shown: true } }
                ]
                onStateChanged: Qt.callLater(focusCurrent)
        Component.onCompleted: Qt.callLater(focusCurrent)
        Connections {
            target: scroller
            function onVisibleChanged() { if (scroller.visible) Qt.callLater(fields.focusCurrent) }
        }
                function focusCurrent() {
                    if (!scroller.visible) return
                    if (state === "Destination") destinationField.forceActiveFocus()
                    else if (state === "Code") codeField.forceActiveFocus()
                    else if (state === "Profile") usernameField.forceActiveFocus()
                    else if (state === "LinkCode") deviceCodeField.forceActiveFocus()
                }

                component FadeGroup: ColumnLayout {
                    property bool shown: false
                    width: fields.width
                    spacing: 12
                    opacity: shown ? 1 : 0
                    visible: shown || opacity > 0  // the incoming group can take the focus at once
                    enabled: shown
                    Behavior on opacity {
                        NumberAnimation { duration: 220; easing.type: shown ? Easing.OutCubic : Easing.InCubic }
                    }
                }

                FadeGroup {
                    id: destinationGroup
                    objectName: "destinationGroup"
                    VelmorSegmentedButton {
                        id: channelSwitch
                        objectName: "channelSwitch"
                        readonly property int channelIndex: auth.channel === AuthPageController.Phone ? 1 : 0
                        visible: auth.phoneCodesOffered
                        enabled: !auth.busy
                        Layout.fillWidth: true
                        segments: [{ label: "Email", icon: "mail" }, { label: "Phone", icon: "call" }]
                        currentIndex: channelIndex
                        onActivated: (index) => {
                            auth.setChannel(index === 1 ? AuthPageController.Phone : AuthPageController.Email)
                            // The controller decides; the switch shows what it decided.
                            currentIndex = Qt.binding(() => channelSwitch.channelIndex)
                        }
                    }
                    VelmorTextField {
                        id: destinationField
                        objectName: "destinationField"
                        Layout.fillWidth: true
                        label: auth.destinationLabel
                        placeholderText: activeFocus ? auth.destinationHint : ""
                        text: auth.destination
                        onTextEdited: auth.destination = text
                        inputMethodHints: auth.channel === AuthPageController.Phone
                                          ? Qt.ImhDialableCharactersOnly | Qt.ImhNoPredictiveText
                                          : Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        onAccepted: auth.submitDestination()
                    }
                }

                FadeGroup {
                    id: codeGroup
                    objectName: "codeGroup"
                    VelmorTextField {
                        id: codeField
                        objectName: "codeField"
                        Layout.fillWidth: true
                        label: "Code"
                        horizontalAlignment: TextInput.AlignHCenter
                        font.pixelSize: 24
                        font.letterSpacing: 8
                        implicitHeight: 68
                        text: auth.code
                        onTextEdited: auth.code = text
                        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
                        onAccepted: auth.submitCode()
                        // The field's floating label inherits the wide spacing of the digits; it
                        // takes the normal spacing back (the shared field has no setting for it).
                        Component.onCompleted: {
                            for (let i = 0; i < children.length; i++) {
                                if (children[i] instanceof T.Label) children[i].font.letterSpacing = 0
                            }
                        }
                    }
                }

                FadeGroup {
                    id: profileGroup
                    objectName: "profileGroup"
                    VelmorTextField {
                        id: usernameField
                        objectName: "usernameField"
                        Layout.fillWidth: true
                        label: "Username"
                        placeholderText: activeFocus ? "lowercase, no spaces" : ""
                        text: auth.username
                        onTextEdited: auth.username = text
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLowercase
                        onAccepted: displayNameField.forceActiveFocus()
                    }
                    VelmorTextField {
                        id: displayNameField
                        objectName: "displayNameField"
                        Layout.fillWidth: true
                        label: "Display name"
                        placeholderText: activeFocus ? "How you appear in chats" : ""
                        text: auth.displayName
                        onTextEdited: auth.displayName = text
                        onAccepted: auth.createAccount()
                    }
                    T.CheckBox {
                        id: ageBox
                        objectName: "ageBox"
                        Layout.fillWidth: true
                        enabled: !auth.busy
                        checked: auth.ageConfirmed
                        onToggled: auth.ageConfirmed = checked
                        spacing: 12
                        padding: 4
                        indicator: Rectangle {
                            x: ageBox.leftPadding
                            y: ageBox.topPadding + 2
                            width: 20
                            height: 20
                            radius: 4
                            color: ageBox.checked ? VelmorTheme.primary : "transparent"
                            border.width: 2
                            border.color: ageBox.checked ? VelmorTheme.primary : VelmorTheme.outline
                            opacity: ageBox.enabled ? 1 : 0.38
                            VelmorFocusRing { target: ageBox; cornerRadius: 4 }
                            VelmorIcon {
                                anchors.centerIn: parent
                                visible: ageBox.checked
                                name: "check"
                                size: 16
                                color: VelmorTheme.onPrimary
                            }
                        }
                        contentItem: VelmorText {
                            textFormat: Text.PlainText
                            leftPadding: ageBox.indicator.width + ageBox.spacing
                            role: "bodyMedium"
                            wrapMode: Text.Wrap
                            text: "I confirm I am at least 13 (or the higher age required where I live)."
                        }
                    }
                }

                FadeGroup {
                    id: linkGroup
                    objectName: "linkGroup"
                    T.TextArea {
                        id: deviceCodeField
                        objectName: "deviceCodeField"
                        Layout.fillWidth: true
                        readonly property real lineHeight: fontMetrics.lineSpacing
                        Layout.preferredHeight: Math.min(Math.max(contentHeight, 2 * lineHeight), 4 * lineHeight)
                                                + topPadding + bottomPadding
                        topPadding: 26
                        bottomPadding: 10
                        leftPadding: 16
                        rightPadding: 16
                        wrapMode: TextEdit.WrapAnywhere
                        font.family: VelmorType.body
                        font.pixelSize: 15
                        color: VelmorTheme.onSurface
                        selectionColor: VelmorTheme.alpha(VelmorTheme.primary, 35)
                        placeholderText: activeFocus ? "velmor:link:\u2026" : ""
                        placeholderTextColor: VelmorTheme.onSurfaceVariant
                        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        text: auth.deviceCode
                        onTextChanged: if (text !== auth.deviceCode) auth.deviceCode = text
                        // Enter submits; Shift+Enter starts a new line.
                        Keys.onReturnPressed: (event) => {
                            if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                            auth.linkByCode()
                        }
                        Keys.onEnterPressed: auth.linkByCode()
                        FontMetrics { id: fontMetrics; font: deviceCodeField.font }
                        T.Label {
                            text: "Device code"
                            textFormat: Text.PlainText
                            x: 16
                            y: 8
                            font.family: VelmorType.body
                            font.pixelSize: 12
                            color: deviceCodeField.activeFocus ? VelmorTheme.primary : VelmorTheme.onSurfaceVariant
                        }
                        background: Rectangle {
                            radius: 12
                            color: VelmorTheme.surfaceContainerHighest
                            border.width: deviceCodeField.activeFocus ? 1.5 : 1
                            border.color: deviceCodeField.activeFocus ? VelmorTheme.primary
                                                                      : VelmorTheme.alpha(VelmorTheme.outline, 70)
                        }
                    }
                }
            }

            VelmorErrorBanner {
                objectName: "errorBanner"
                Layout.topMargin: 16
                Layout.fillWidth: true
                visible: auth.errorText.length > 0
                text: auth.errorText
            }

            VelmorFilledButton {
                id: primaryButton
                objectName: "primaryButton"
                Layout.topMargin: 20
                enabled: !auth.busy && (auth.step !== AuthPageController.Profile || auth.ageConfirmed)
                text: auth.step === AuthPageController.Profile ? "Create account"
                    : auth.step === AuthPageController.LinkCode ? "Link this device"
                    : auth.step === AuthPageController.Code ? "Verify" : "Continue"
                contentItem: Item {
                    implicitHeight: busyLabel.implicitHeight
                    VelmorBusyLabel {
                        id: busyLabel
                        anchors.centerIn: parent
                        text: primaryButton.text
                        busy: auth.busy
                        font: primaryButton.font
                        color: primaryButton.enabled || auth.busy ? VelmorTheme.onPrimary
                                                                  : VelmorTheme.alpha(VelmorTheme.onSurface, 38)
                    }
                }
                background: Rectangle {
                    radius: 12
                    color: primaryButton.enabled || auth.busy ? VelmorTheme.primary : VelmorTheme.alpha(VelmorTheme.onSurface, 12)
                    VelmorFocusRing { target: primaryButton; cornerRadius: 12 }
                }
                onClicked: {
                    if (auth.step === AuthPageController.Profile) auth.createAccount()
                    else if (auth.step === AuthPageController.LinkCode) auth.linkByCode()
                    else if (auth.step === AuthPageController.Code) auth.submitCode()
                    else auth.submitDestination()
                }
            }
            VelmorOutlinedButton {
                objectName: "existingAccountButton"
                Layout.topMargin: 10
                visible: auth.step === AuthPageController.Profile
                enabled: !auth.busy
                text: "I already have an account"
                onClicked: auth.useExistingAccount()
            }

            VelmorTextButton {
                objectName: "modeButton"
                Layout.topMargin: 8
                Layout.alignment: Qt.AlignHCenter
                visible: auth.step === AuthPageController.Destination || auth.step === AuthPageController.LinkCode
                enabled: !auth.busy
                text: auth.linkMode ? "Use email instead" : "Use a code from another device"
                onClicked: auth.linkMode ? auth.showVerify() : auth.showLinkCode()
            }
            VelmorTextButton {
                objectName: "backButton"
                Layout.topMargin: 8
                Layout.alignment: Qt.AlignHCenter
                visible: auth.step === AuthPageController.Code || auth.step === AuthPageController.Profile
                enabled: !auth.busy
                text: "Back"
                onClicked: auth.back()
            }

            RowLayout {
                Layout.topMargin: 16
                Layout.alignment: Qt.AlignHCenter
                spacing: 4
                VelmorTextButton {
                    objectName: "privacyLink"
                    enabled: !auth.busy
                    textColor: VelmorTheme.onSurfaceVariant
                    font.weight: 500
                    font.pixelSize: 12
                    text: "Privacy policy"
                    onClicked: auth.openPrivacy()
                }
                VelmorTextButton {
                    objectName: "termsLink"
                    enabled: !auth.busy
                    textColor: VelmorTheme.onSurfaceVariant
                    font.weight: 500
                    font.pixelSize: 12
                    text: "Terms of use"
                    onClicked: auth.openTerms()
                }
            }
        }
    }
}
