pragma Singleton
import QtQuick

// The page of each place. Places whose screens come later show a placeholder with their title.
QtObject {
    readonly property var titles: ({
        "AuthPage": "Sign in",
        "PrivacyPolicyPage": "Privacy policy",
        "TermsOfUsePage": "Terms of use",
        "ChatsPage": "Chats",
        "ConversationPage": "Conversation",
        "ContactsPage": "Contacts",
        "NearbyPage": "Nearby",
        "SettingsPage": "Settings",
        "DeleteAccountPage": "Delete account",
        "NotFoundPage": "Page not found"
    })
    // The screen of a page name; null while the place shows its placeholder.
    readonly property Component nearbyPage: Qt.createComponent("qrc:/qt/qml/Velmor/qml/nearby/NearbyPage.qml")
    function component(name) { return name === "NearbyPage" ? nearbyPage : null }
    function title(name) { return titles[name] !== undefined ? titles[name] : name }
}
