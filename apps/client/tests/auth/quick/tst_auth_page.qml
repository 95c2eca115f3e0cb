import QtQuick
import QtTest
import Velmor

// The real sign-in page in the real root view, against the local service.
TestCase {
    id: testCase
    name: "AuthPage"
    width: 1280
    height: 720
    when: windowShown
    visible: true

    property var app: null

    Component { id: appComponent; VelmorApp { width: 1280; height: 720 } }

    function find(name) { return findChild(app, name) }
    function page() { return find("authPage") }
    function typeText(text) { for (let i = 0; i < text.length; i++) keyClick(text[i]) }

    function init() {
        Shell.router.go("/auth")
        app = createTemporaryObject(appComponent, testCase)
        verify(app)
        tryVerify(() => page() !== null && page().controller.configLoaded, 5000,
                  "no sign-in page at " + Shell.router.location + " form " + Shell.session.form + " loader "
                  + (find("topLevel") ? find("topLevel").status + " " + find("topLevel").item + " " + find("topLevel").active : "none")
                  + " page " + page())
    }
    function cleanup() {
        AuthFixture.release()
        AuthFixture.signOut()
    }

    function test_enter_submits_once_and_the_steps_cross_fade() {
        const auth = page().controller
        const field = find("destinationField")
        tryVerify(() => field.activeFocus)  // the screen opens with the destination field focused
        const name = AuthFixture.uniqueName("enter")
        typeText(name + "@example.org")
        compare(auth.destination, name + "@example.org")
        const before = AuthFixture.calls("/v1/auth/start")
        AuthFixture.stall("/v1/auth/start")
        keyClick(Qt.Key_Return)
        verify(auth.busy)
        verify(!find("primaryButton").enabled)
        verify(!find("modeButton").enabled)
        keyClick(Qt.Key_Return)  // busy: ignored
        AuthFixture.release()
        tryVerify(() => !auth.busy)
        compare(AuthFixture.calls("/v1/auth/start"), before + 1)
        compare(find("authFields").state, "Code")
        // Mid-fade both groups are drawn; at the end only the new one.
        const oldGroup = find("destinationGroup")
        const newGroup = find("codeGroup")
        verify(oldGroup.opacity < 1 || newGroup.opacity < 1)
        tryVerify(() => newGroup.opacity === 1 && oldGroup.opacity === 0 && !oldGroup.visible, 1000)
        tryVerify(() => find("codeField").activeFocus)  // each step gives its field the focus

        typeText(AuthFixture.codeFor(name + "@example.org"))
        keyClick(Qt.Key_Return)
        tryVerify(() => find("authFields").state === "Profile")
        compare(find("stepDots").current, 2)
    }

    function test_z_create_account_needs_the_age_box_and_the_restoring_view_keeps_the_form() {
        const auth = page().controller
        const name = AuthFixture.uniqueName("restore")
        auth.destination = name + "@example.org"
        auth.submitDestination()
        tryVerify(() => auth.step === AuthPageController.Code)
        auth.code = AuthFixture.codeFor(name + "@example.org")
        auth.submitCode()
        tryVerify(() => auth.step === AuthPageController.Profile)
        tryVerify(() => find("usernameField").activeFocus)
        typeText(name)
        keyClick(Qt.Key_Return)  // moves on to the display name
        verify(find("displayNameField").activeFocus)
        typeText("Quick Test")
        const create = find("primaryButton")
        compare(create.text, "Create account")
        verify(!create.enabled)
        keyClick(Qt.Key_Return)  // Enter in the display name runs Create account: the age rule speaks
        compare(auth.errorText, "Confirm you are at least 13 to create an account")
        verify(find("errorBanner").visible)

        const box = find("ageBox")
        box.forceActiveFocus()
        keyClick(Qt.Key_Space)
        verify(auth.ageConfirmed)
        verify(create.enabled)

        AuthFixture.stall("/v1/auth/register")
        create.forceActiveFocus()
        keyClick(Qt.Key_Space)
        tryVerify(() => find("authRestoring").visible)
        verify(!find("authForm").visible)
        compare(findChild(find("authRestoring"), "restoringTitle").text, "Restoring this device\u2026")
        compare(find("usernameField").text, name)
        AuthFixture.release()
        tryVerify(() => AuthFixture.signedIn() && AuthFixture.engineStarted(), 20000)
        tryCompare(Shell.router, "location", "/chats")
    }

    function test_channel_switch_by_keyboard() {
        const auth = page().controller
        const field = find("destinationField")
        tryVerify(() => field.activeFocus)
        typeText("someone@example.org")
        const phone = findChild(find("channelSwitch"), "segment1")
        phone.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(auth.channel, AuthPageController.Phone)
        compare(field.label, "Phone")
        compare(field.text, "")  // the destination is emptied on a switch
        compare(find("channelSwitch").currentIndex, 1)
        keyClick(Qt.Key_Left)
        keyClick(Qt.Key_Return)
        compare(auth.channel, AuthPageController.Email)
        compare(find("channelSwitch").currentIndex, 0)
    }

    function test_device_code_mode_and_links() {
        const auth = page().controller
        const mode = find("modeButton")
        mode.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(find("authFields").state, "LinkCode")
        verify(!find("stepDots").visible)
        compare(find("primaryButton").text, "Link this device")
        find("deviceCodeField").forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(auth.errorText, "Paste the link code or QR text from your other device")
        mode.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(find("authFields").state, "Destination")
        verify(auth.errorText.length === 0)
        find("termsLink").forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(Shell.router.location, "/settings/terms")
    }
}
