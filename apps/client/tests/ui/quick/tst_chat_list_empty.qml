import QtQuick
import QtTest
import Velmor

// The chat list with nothing stored: "No chats yet" offers "New chat" as a tonal button with the
// edit icon, which opens the new-conversation menu.
TestCase {
    id: testCase
    name: "ChatListEmpty"
    width: 800
    height: 720
    when: windowShown
    visible: true

    Component {
        id: appComponent
        VelmorApp { }
    }

    function initTestCase() {
        TestShell.provideScreens()
    }

    function test_the_empty_list_offers_a_tonal_new_chat() {
        TestShell.setSession(2)
        Shell.router.go("/chats")
        const app = createTemporaryObject(appComponent, testCase, { width: 800, height: 720 })
        tryVerify(() => findChild(app, "chatsEmpty") !== null && findChild(app, "chatsEmpty").visible)
        const empty = findChild(app, "chatsEmpty")
        compare(empty.title, "No chats yet")
        compare(empty.message, "Tap the pencil to message someone.")
        tryVerify(() => findChild(empty, "emptyNewChat") !== null)
        const button = findChild(empty, "emptyNewChat")
        compare(button.text, "New chat")
        verify(Qt.colorEqual(button.background.color, VelmorTheme.secondaryContainer))
        const icon = findChild(button, "buttonIcon")
        verify(icon !== null && icon.visible)
        compare(icon.name, "edit")
        waitForRendering(app)
        mouseClick(button)
        const sheet = findChild(findChild(app, "chatsPage"), "newChatSheet")
        tryVerify(() => sheet.opened)
        sheet.close()
        tryVerify(() => !sheet.visible)
    }
}
