import QtQuick
import QtTest
import Velmor

// The settings screen and the legal pages over the shell's scope while signed out: only the rows
// that need no account, the values the controller had before QML bound to it, the theme choice, the
// keyboard, and the legal texts with their back button.
TestCase {
    id: testCase
    name: "SettingsPage"
    width: 800
    height: 720
    when: windowShown
    // The pages are laid out and take focus only inside a shown item.
    visible: true

    Component {
        id: settingsComponent
        SettingsPage { width: 800; height: 720 }
    }
    Component {
        id: privacyComponent
        PrivacyPolicyPage { width: 800; height: 720 }
    }
    Component {
        id: termsComponent
        TermsOfUsePage { width: 800; height: 720 }
    }

    function initTestCase() { TestShell.provideScreens() }

    function findByName(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children
        for (let i = 0; i < kids.length; ++i) {
            const found = findByName(kids[i], name)
            if (found) return found
        }
        return null
    }

    function test_signed_out_shows_only_the_rows_that_need_no_account() {
        const page = createTemporaryObject(settingsComponent, testCase)
        verify(page !== null)
        const shown = ["contactsRow", "startChatRow", "nearbyRow", "themeRow", "encryptionRow", "howItWorksRow",
                       "privacyRow", "termsRow", "supportRow"]
        const hidden = ["profileHeader", "profilePhotoRow", "usernameRow", "encryptionIdRow", "pushRow",
                        "linkDeviceRow", "deleteAccountRow", "exportBackupRow", "restoreBackupRow", "signOutRow",
                        "appLockSlot"]
        for (const name of shown) {
            const item = findByName(page, name)
            verify(item !== null, name)
            verify(item.visible, name)
        }
        for (const name of hidden) {
            const item = findByName(page, name)
            verify(item === null || !item.visible, name)
        }
        // Values the controller knew only once its item was complete still reach the rows.
        verify(findByName(page, "supportRow").subtitle.indexOf("@") > 0)
        compare(findByName(page, "encryptionRow").subtitle, "Not ready yet — messages won’t send until it is")
        verify(findByName(page, "updatesSlot") !== null)
    }

    function test_theme_choice_follows_and_sets_the_mode() {
        Shell.themeMode.mode = ThemeModeController.Dark
        const page = createTemporaryObject(settingsComponent, testCase)
        const choice = findByName(page, "themeChoice")
        compare(choice.currentIndex, 2)
        compare(findByName(page, "themeRow").subtitle, "Night sky")
        choice.activated(1)
        compare(Shell.themeMode.mode, ThemeModeController.Light)
        compare(choice.currentIndex, 1)
        compare(findByName(page, "themeRow").subtitle, "Daylight steel")
        choice.activated(0)
        compare(Shell.themeMode.mode, ThemeModeController.System)
        compare(findByName(page, "themeRow").subtitle, "Follow system")
    }

    function test_rows_take_focus_with_tab_and_act_on_enter() {
        const page = createTemporaryObject(settingsComponent, testCase)
        const terms = findByName(page, "termsRow")
        terms.forceActiveFocus()
        verify(terms.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(findByName(page, "supportRow").activeFocus)
        keyClick(Qt.Key_Backtab)
        keyClick(Qt.Key_Backtab)
        verify(findByName(page, "privacyRow").activeFocus)
        keyClick(Qt.Key_Return)
        compare(Shell.router.path, "/settings/privacy")
        Shell.router.go("/auth")
    }

    function test_legal_pages_show_their_texts_and_go_back_to_sign_in() {
        for (const component of [privacyComponent, termsComponent]) {
            const page = createTemporaryObject(component, testCase)
            verify(page !== null)
            const bar = findByName(page, "legalTopBar")
            verify(bar.title === "Privacy policy" || bar.title === "Terms of use")
            verify(findByName(page, "legalUpdated").text.indexOf("Last updated 25 August 2026") === 0)
            compare(page.controller.sections.length, bar.title === "Privacy policy" ? 14 : 9)
            Shell.router.go("/settings/terms")
            findByName(bar, "backButton").clicked()
            compare(Shell.router.path, "/auth")
        }
    }
}
