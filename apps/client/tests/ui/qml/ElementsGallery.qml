import QtQuick
import QtQuick.Layouts
import Velmor

// Every shared element once, for the screenshots.
Rectangle {
    color: VelmorTheme.surface
    VelmorPageScroll {
        anchors.fill: parent
        VelmorSectionLabel { Layout.fillWidth: true; text: "Shared elements" }
        RowLayout {
            Layout.leftMargin: 16
            spacing: 12
            ProfileAvatar { displayName: "ann lee"; userId: "u1"; radius: 24 }
            ProfileAvatar { displayName: "a"; radius: 24 }
            ProfileAvatar { displayName: "team blue"; group: true; radius: 24 }
            ProfileAvatar { displayName: "news"; channel: true; radius: 24 }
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
                Repeater {
                    model: ["Linked devices", "Encrypted backups"]
                    Item {
                        required property string modelData
                        width: parent.width
                        height: 56
                        VelmorText { textFormat: Text.PlainText; x: 16; anchors.verticalCenter: parent.verticalCenter; role: "bodyLarge"; text: parent.modelData }
                    }
                }
            }
        }
        VelmorOrDivider { Layout.fillWidth: true; Layout.margins: 16 }
        RowLayout {
            Layout.margins: 16
            spacing: 12
            VelmorFilledButton { Layout.fillWidth: false; text: "Continue" }
            VelmorOutlinedButton { Layout.fillWidth: false; text: "Link this device" }
            VelmorTextButton { text: "Cancel" }
            VelmorFilledButton { Layout.fillWidth: false; contentItem: VelmorBusyLabel { busy: true } }
        }
        VelmorBrandMark { Layout.margins: 16; tagline: "Private messages. Sign in to start chatting." }
        VelmorEmptyState { Layout.fillWidth: true; title: "No chats yet"; message: "Start a conversation with someone you know."; icon: "chat_bubble" }
    }
}
