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
    // Screens load by address: a singleton naming their types would load the module in a circle.
    readonly property Component authPage: Component {
        Loader {
            property string pageName: ""
            property var params: ({})
            source: "../auth/AuthPage.qml"
        }
    }
    // The screen of a page name; null while the place shows its placeholder.
    function component(name) {
        if (name === "AuthPage") return authPage
        return null
    }
    function title(name) { return titles[name] !== undefined ? titles[name] : name }
}
