pragma Singleton
import QtQuick

// The page of each place. Places whose screens come later show a placeholder with their title.
QtObject {
    id: routes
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
    // The screen of each page name that has one, by file: naming the screens as types here would
    // make a cycle with this singleton, which the screens use.
    readonly property var screens: ({
        "AuthPage": "../auth/AuthPage.qml",
        "ChatsPage": "../chats/ChatsPage.qml",
        "ConversationPage": "../chats/ConversationPage.qml",
        "ContactsPage": "../contacts/ContactsPage.qml",
        "NearbyPage": "../nearby/NearbyPage.qml",
        "SettingsPage": "../settings/SettingsPage.qml",
        "DeleteAccountPage": "../settings/DeleteAccountPage.qml",
        "PrivacyPolicyPage": "../settings/PrivacyPolicyPage.qml",
        "TermsOfUsePage": "../settings/TermsOfUsePage.qml"
    })
    property var made: ({})
    // The screen of a page name; null while the place shows its placeholder.
    function component(name) {
        const url = screens[name]
        if (url === undefined) return null
        // Parented to this object, so the engine's collector never takes a screen's component away.
        if (made[name] === undefined) made[name] = Qt.createComponent(url, Component.PreferSynchronous, routes)
        return made[name]
    }
    function title(name) { return titles[name] !== undefined ? titles[name] : name }
}
