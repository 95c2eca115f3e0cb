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
    // Made by URL when first asked for: a screen named as a type here would form a cycle with this singleton.
    function component(name) { return name === "ContactsPage" ? Qt.createComponent("../contacts/ContactsPage.qml") : null }
    function title(name) { return titles[name] !== undefined ? titles[name] : name }
}
