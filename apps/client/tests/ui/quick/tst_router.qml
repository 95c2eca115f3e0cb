import QtQuick
import QtTest
import Velmor

TestCase {
    name: "Redirects"

    readonly property int loading: 0
    readonly property int signedOut: 1
    readonly property int signedIn: 2
    readonly property int failed: 3

    function test_redirect_table_data() {
        return [
            { tag: "signed out, protected", form: signedOut, go: "/contacts", at: "/auth" },
            { tag: "signed out, conversation", form: signedOut, go: "/chats/abc", at: "/auth" },
            { tag: "signed out, terms", form: signedOut, go: "/settings/terms", at: "/settings/terms" },
            { tag: "signed out, privacy", form: signedOut, go: "/settings/privacy", at: "/settings/privacy" },
            { tag: "signed out, auth", form: signedOut, go: "/auth", at: "/auth" },
            { tag: "signed out, old contacts path", form: signedOut, go: "/settings/contacts", at: "/auth" },
            { tag: "signed in, auth", form: signedIn, go: "/auth", at: "/chats" },
            { tag: "signed in, auth with query", form: signedIn, go: "/auth?from=link", at: "/chats" },
            { tag: "signed in, old contacts path", form: signedIn, go: "/settings/contacts", at: "/contacts" },
            { tag: "signed in, conversation", form: signedIn, go: "/chats/c%201", at: "/chats/c%201" },
            { tag: "signed in, delete account", form: signedIn, go: "/settings/delete-account", at: "/settings/delete-account" },
            { tag: "signed in, terms", form: signedIn, go: "/settings/terms", at: "/settings/terms" },
            { tag: "loading, protected", form: loading, go: "/contacts", at: "/contacts" },
            { tag: "loading, auth", form: loading, go: "/auth", at: "/auth" },
            { tag: "error, protected", form: failed, go: "/nearby", at: "/auth" },
            { tag: "error, auth", form: failed, go: "/auth", at: "/auth" },
            { tag: "letter case counts", form: signedIn, go: "/Auth", at: "/Auth" },
        ]
    }

    function test_redirect_table(data) {
        TestShell.setSession(data.form)
        Shell.router.go(data.go)
        compare(Shell.router.location, data.at)
    }

    function test_refresh_on_session_change_data() {
        return [
            { tag: "error after loading", start: "/contacts", from: loading, to: failed, at: "/auth" },
            { tag: "signed out after loading", start: "/settings", from: loading, to: signedOut, at: "/auth" },
            { tag: "signed in at auth", start: "/auth", from: signedOut, to: signedIn, at: "/chats" },
            { tag: "signed out, terms stay", start: "/settings/terms", from: signedIn, to: signedOut, at: "/settings/terms" },
            { tag: "reload keeps the place", start: "/nearby", from: signedIn, to: loading, at: "/nearby" },
        ]
    }

    function test_refresh_on_session_change(data) {
        TestShell.setSession(data.from)
        Shell.router.go(data.start)
        compare(Shell.router.location, data.start)
        TestShell.setSession(data.to)
        compare(Shell.router.location, data.at)
    }

    function test_places_and_conversation_flag() {
        TestShell.setSession(signedIn)
        Shell.router.go("/settings/privacy")
        compare(Shell.router.place, VelmorRouter.Place.PrivacyPolicy)
        Shell.router.go("/chats/x1")
        compare(Shell.router.place, VelmorRouter.Place.Shell)
        compare(Shell.router.branch, 0)
        verify(Shell.router.conversationOpen)
        Shell.router.go("/chats")
        verify(!Shell.router.conversationOpen)
        Shell.router.go("/settings/delete-account")
        compare(Shell.router.branch, 3)
        compare(Shell.router.pagesForBranch(3).length, 2)
    }
}
