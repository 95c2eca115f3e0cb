"""The program as a person uses it: real `velmor` processes, each with its own profile, against the
local service, driven only by mouse and key input through each program's test inspector.

    journeys.py --velmor PATH --source DIR --out DIR [--size 1280x720] [--theme light|dark] JOURNEY
"""

import sys
import uuid

from journey_support import JourneyFailure, journey_main, wait_until


def sign_up(service, app, username, display_name):
    """Sign-up as a person does it: e-mail, the code the service printed, a username."""
    email = f"{username}@example.test"
    app.wait_shown("destinationField", f"{app.profile}: the sign-in screen")
    app.check_layout("the sign-in screen")
    app.fill("destinationField", email)
    app.click("primaryButton")
    app.wait_shown("codeField", f"{app.profile}: the code step")
    code = service.code_for(email)
    app.check_layout("the code step")
    app.fill("codeField", code)
    app.click("primaryButton")
    app.wait_shown("usernameField", f"{app.profile}: the profile step")
    app.check_layout("the profile step")
    app.fill("usernameField", username)
    app.fill("displayNameField", display_name)
    app.click("ageBox")
    app.click("primaryButton")
    app.wait_shown("chatsPage", f"{app.profile}: the chat list after sign-up")
    app.check_layout("the empty chat list")
    if app.journey.theme == "dark":
        choose_theme(app, "Night")


def go_to(app, index, page):
    """One of the four destinations, from the side rail or the bottom bar, whichever is shown."""
    def tap():
        for bar in ("railDest", "barDest"):
            if app.shown(f"{bar}{index}"):
                app.click(f"{bar}{index}")
                return True
        # A conversation on the narrow window covers the bar: back to the list first.
        if app.shown("backButton", within="conversationTopBar"):
            app.click("backButton", within="conversationTopBar")
        return False
    wait_until(tap, f"{app.profile}: the navigation to {page}")
    app.wait_shown(page)


def luminance(color):
    # "#aarrggbb"
    r, g, b = (int(color[i:i + 2], 16) for i in (3, 5, 7))
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255


def choose_theme(app, name):
    """Settings, down to Appearance, and the theme's segment; then back to the chats."""
    index = ["Auto", "Daylight", "Night"].index(name)
    go_to(app, 3, "settingsPage")
    app.check_layout("the settings")

    def segment_shown():
        if app.shown(f"segment{index}", within="themeChoice"):
            return True
        app.ask("drag", name="settingsScroll", dx=0, dy=-300)
        return False
    wait_until(segment_shown, f"{app.profile}: the theme choice in the settings")
    app.click(f"segment{index}", within="themeChoice")
    want_dark = name == "Night"
    wait_until(lambda: (luminance(app.prop("settingsPage", "color")) < 0.5) == want_dark,
               f"{app.profile}: the settings drawn in the {name} theme")
    app.check_layout(f"the settings in the {name} theme")
    go_to(app, 0, "chatsPage")


def unique(name):
    # The service keeps its accounts for the journey only, but usernames stay readable in logs.
    return f"{name}{uuid.uuid4().hex[:6]}"


def journey_sign_up(j):
    alice = j.start("alice")
    sign_up(j.service, alice, unique("alice"), "Alice")
    alice.wait_shown("chatsEmpty", "alice: the empty chat list's invitation")


def open_new_message(app):
    app.click("newChatButton")
    app.wait_shown("newChat_message", f"{app.profile}: the new chat menu")
    app.check_layout("the new chat menu")
    app.click("newChat_message")
    app.wait_shown("newMessageDialog", f"{app.profile}: the new message dialog")


def journey_new_message(j):
    """A new message to the second profile, found by the first two letters of its username, and
    messages both ways."""
    alice, bob = j.start("alice"), j.start("bob")
    alice_name, bob_name = unique("al"), unique("bo")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")

    open_new_message(alice)
    # The "To" field has the focus as the dialog opens: the keys go straight into it.
    alice.check_layout("the new message dialog")
    # Tab takes the focus on: the empty field shows its label alone, not over its hint.
    alice.key("Tab")
    wait_until(lambda: not alice.prop("toField", "activeFocus"), "alice: the focus to leave the \"To\" field")
    alice.check_layout("the new message dialog with the \"To\" field unfocused")
    alice.key("Tab")
    alice.key("Tab")
    wait_until(lambda: alice.prop("toField", "activeFocus"), "alice: the focus back in the \"To\" field")
    # A search that finds no one says so in the people list.
    alice.type("zq")
    alice.wait_shown("searchHint", "alice: the people list saying that no one matched", text="No one matched that search.")
    alice.check_layout("the new message dialog with no one found")
    alice.key("Backspace")
    alice.key("Backspace")
    wait_until(lambda: alice.prop("toField", "text") == "", "alice: the \"To\" field emptied")
    alice.type(bob_name[:2])
    wait_until(lambda: alice.prop("toField", "text") == bob_name[:2], "alice: the typed letters in the \"To\" field")
    alice.wait_shown("tileSubtitle", "alice: the service's hit for the first two letters", text="@" + bob_name)
    alice.check_layout("the new message dialog with a hit")
    alice.click("tileSubtitle", text="@" + bob_name)
    alice.wait_gone("newMessageDialog", "alice: the dialog to close on choosing the person")
    alice.wait_shown("conversationPage", "alice: the new conversation to open")
    alice.wait_shown("composerField")
    alice.check_layout("the new conversation")

    alice.fill("composerField", "Hello Bob")
    alice.click("sendButton")
    alice.wait_shown("bubbleText", "alice: her message in the conversation", text="Hello Bob")

    bob.wait_shown("rowSubtitle", "bob: the new chat's row with alice's message", text="Hello Bob")
    bob.check_layout("the chat list with one chat")
    bob.click("rowSubtitle", text="Hello Bob")
    bob.wait_shown("bubbleText", "bob: alice's message in the conversation", text="Hello Bob")
    bob.fill("composerField", "Hi Alice")
    bob.key("Return")
    bob.wait_shown("bubbleText", "bob: his reply", text="Hi Alice")
    bob.check_layout("the conversation with two messages")
    alice.wait_shown("bubbleText", "alice: bob's reply", text="Hi Alice")


def start_chat(app, username):
    """A new message to `username`, found by its first two letters; the conversation opens."""
    open_new_message(app)
    app.type(username[:2])
    app.click("tileSubtitle", text="@" + username)
    app.wait_gone("newMessageDialog", f"{app.profile}: the dialog to close on choosing @{username}")
    app.wait_shown("composerField", f"{app.profile}: the conversation with @{username}")


def send(app, text):
    app.fill("composerField", text)
    app.key("Return")
    app.wait_shown("bubbleText", f"{app.profile}: \"{text}\" sent", text=text)


def rect(app, name, **where):
    return app.wait_shown(name, **where)["rect"]


def sits_at_bottom(app, text):
    """The newest message stands just above the composer, not after a gap below the older ones."""
    def close():
        bubble, listed = rect(app, "bubbleText", text=text), rect(app, "messageList")
        gap = listed["y"] + listed["h"] - (bubble["y"] + bubble["h"])
        return gap < 48 or JourneyFailure(f"{gap:.0f} px under \"{text}\"")
    # A gap is a failure only once the list has settled; the opening scroll may still move it.
    wait_until(lambda: close() is True, f"{app.profile}: \"{text}\" at the bottom of the conversation", 10)


def leave_and_reopen(app, row_text):
    """Away to the settings and back, then the chat's row again, as a person reopens a chat."""
    go_to(app, 3, "settingsPage")
    go_to(app, 0, "chatsPage")
    app.click("rowSubtitle", text=row_text)
    # The list may still be arriving when the row is clicked and take the conversation back: a
    # person then sees the list again and clicks the row once more. Open means open for a while.
    seen = []
    def reopened():
        if app.shown("composerField"):
            seen.append(True)
            return len(seen) >= 5
        seen.clear()
        if app.shown("rowSubtitle", text=row_text):
            app.click("rowSubtitle", text=row_text)
        return False
    wait_until(reopened, f"{app.profile}: the reopened conversation")


def other_size(app):
    w, h = app.journey.size
    return (800, 720) if w > 800 else (1280, 720)


def journey_talk(j):
    """Messages both ways: "Typing…" while the other writes, the unread pill, the "New messages"
    divider on coming back, and a reopened conversation drawn from its newest message down."""
    alice, bob = j.start("alice"), j.start("bob")
    alice_name, bob_name = unique("al"), unique("bo")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")

    start_chat(alice, bob_name)
    send(alice, "Hello Bob")
    # The first chat arrives in an empty list: its row, its pill, and no caption over it.
    bob.wait_shown("unreadPill", "bob: the unread pill on the new chat", within="chatList")
    bob.check_layout("the chat list as the first chat arrives")
    w, h = bob.journey.size
    ow, oh = other_size(bob)
    bob.ask("resize", w=ow, h=oh)
    bob.check_layout("the chat list with one chat after a resize")
    bob.ask("resize", w=w, h=h)
    bob.check_layout("the chat list with one chat resized back")

    bob.click("rowSubtitle", text="Hello Bob")
    bob.wait_shown("bubbleText", "bob: alice's message", text="Hello Bob")
    bob.wait_gone("unreadPill", "bob: the pill gone once the chat is read")
    # Bob writes: Alice, in the open conversation, sees him typing; his message ends it.
    bob.fill("composerField", "Hi Alice")
    alice.wait_shown("headerSubtitle", "alice: \"Typing…\" under Bob's name", text="Typing…")
    alice.check_layout("the conversation while the other is typing")
    bob.key("Return")
    alice.wait_shown("bubbleText", "alice: bob's reply", text="Hi Alice")
    wait_until(lambda: not alice.shown("headerSubtitle", text="Typing…"), "alice: \"Typing…\" to end with the message")

    # Bob away from the chat: two messages mark it unread, and on his return the divider counts them.
    go_to(bob, 3, "settingsPage")
    send(alice, "Are you there?")
    send(alice, "Lunch at noon")
    go_to(bob, 0, "chatsPage")
    bob.wait_shown("rowSubtitle", "bob: the row with alice's newest message", text="Lunch at noon")
    # The wide window brings back the conversation that was open beside the list; the narrow one
    # shows the list alone, with the chat marked unread.
    seen = wait_until(lambda: "open" if bob.shown("conversationPage")
                      else "pill" if bob.shown("unreadPill", within="chatList") else None,
                      "bob: the unread pill, or the conversation open beside the list")
    if seen == "pill":
        bob.check_layout("the chat list with an unread chat")
        bob.click("rowSubtitle", text="Lunch at noon")
    bob.wait_shown("newMessagesDivider", "bob: the divider over the two new messages")
    bob.wait_shown("bubbleText", within="messageList", text="Lunch at noon")
    bob.check_layout("the conversation with the new-messages divider")
    sits_at_bottom(bob, "Lunch at noon")
    send(bob, "Yes, see you")

    # Reopened with a few messages, the newest stands just above the composer.
    leave_and_reopen(bob, "Yes, see you")
    sits_at_bottom(bob, "Yes, see you")
    bob.check_layout("the reopened conversation")
    leave_and_reopen(alice, "Yes, see you")
    sits_at_bottom(alice, "Yes, see you")


def create_group(app, title, members):
    """"New group": a name and the members' usernames; the group's conversation opens."""
    go_to(app, 0, "chatsPage")
    click_until(app, "newChatButton", "newChat_group", f"{app.profile}: the new chat menu")
    app.click("newChat_group")
    app.wait_shown("newGroupDialog", f"{app.profile}: the new group dialog")
    app.fill("nameField", title)
    for name in members:
        app.fill("memberField", name)
        app.key("Return")
        app.wait_shown("memberChip_" + name, f"{app.profile}: @{name} among the members")
    app.check_layout("the new group dialog with its members")
    app.click("createButton")
    app.wait_gone("newGroupDialog", f"{app.profile}: the dialog to close on \"Create\"")
    app.wait_shown("headerTitle", f"{app.profile}: the group's conversation", text=title)


def journey_group(j):
    """A group of three: Alice names it and adds the two others by username; each sees the others'
    messages."""
    alice, bob, carol = j.start("alice"), j.start("bob"), j.start("carol")
    alice_name, bob_name, carol_name = unique("al"), unique("bo"), unique("ca")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")
    sign_up(j.service, carol, carol_name, "Carol")

    create_group(alice, "Trio", [bob_name, carol_name])
    send(alice, "Hi both")

    for app in (bob, carol):
        # The members' row is named "Group" until they name it themselves.
        app.wait_shown("rowTitle", f"{app.profile}: the group's row", text="Group")
        app.wait_shown("unreadPill", f"{app.profile}: the group's unread pill", within="chatList")
        app.click("rowSubtitle", text="Hi both")
        app.wait_shown("bubbleText", f"{app.profile}: alice's message in the group", text="Hi both")
        app.check_layout("the group's conversation")
    send(bob, "Hi from Bob")
    carol.wait_shown("bubbleText", "carol: bob's message in the group", text="Hi from Bob")
    alice.wait_shown("bubbleText", "alice: bob's message in the group", text="Hi from Bob")
    send(carol, "And Carol")
    alice.wait_shown("bubbleText", "alice: carol's message in the group", text="And Carol")
    bob.wait_shown("bubbleText", "bob: carol's message in the group", text="And Carol")


def scroll_to(app, name, scroller="settingsScroll", **where):
    """Drags the page up until the item is on screen, as a person scrolls to it."""
    def on_screen():
        items, view = app.shown(name, **where), app.shown(scroller)
        if items and view:
            r, v = items[0]["rect"], view[0]["rect"]
            if v["y"] <= r["y"] + r["h"] / 2 <= v["y"] + v["h"]:
                return True
        app.ask("drag", name=scroller, dx=0, dy=-240)
        return False
    wait_until(on_screen, f"{app.profile}: {name} scrolled into view")


def snack(app, starts, what):
    return wait_until(lambda: any((i.get("text") or "").startswith(starts) for i in app.shown("snackBar")), what)


def sign_in(service, app, email):
    """An account that exists: its e-mail and the code the service printed lead to the chat list."""
    app.wait_shown("destinationField", f"{app.profile}: the sign-in screen")
    app.fill("destinationField", email)
    app.click("primaryButton")
    app.wait_shown("codeField", f"{app.profile}: the code step")
    app.fill("codeField", service.code_for(email))
    app.click("primaryButton")
    app.wait_shown("existingAccountButton", f"{app.profile}: the profile step, with its way back into an account")
    app.click("existingAccountButton")
    app.wait_shown("chatsPage", f"{app.profile}: the chat list after signing in")


def passphrase(app, prompt, text, button="confirmButton"):
    app.wait_shown(prompt, f"{app.profile}: the passphrase prompt")
    app.fill("promptField", text)
    app.click(button, within=prompt)


def journey_backup(j):
    """Two backups exported a moment apart, told apart in the restore dialog, and one restored into
    a fresh profile of the same account: the conversation comes back."""
    alice, bob = j.start("alice"), j.start("bob")
    alice_name, bob_name = unique("al"), unique("bo")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")
    start_chat(alice, bob_name)
    send(alice, "Before the backup")

    go_to(alice, 3, "settingsPage")
    for n in range(2):
        scroll_to(alice, "exportBackupRow")
        alice.click("exportBackupRow")
        passphrase(alice, "exportPrompt", "correct horse battery")
        snack(alice, "Backup uploaded (", f"alice: backup {n + 1} uploaded")
        alice.wait_gone("exportPrompt")

    fresh = j.start("alice-fresh")
    sign_in(j.service, fresh, f"{alice_name}@example.test")
    go_to(fresh, 3, "settingsPage")
    scroll_to(fresh, "restoreBackupRow")
    fresh.click("restoreBackupRow")
    fresh.wait_shown("restoreChoiceDialog", "alice-fresh: the restore dialog")
    fresh.wait_shown("restoreChoice1", "alice-fresh: both backups to choose from")
    fresh.check_layout("the restore dialog")
    # Each choice is shown whole, so two backups of the same minute can be told apart.
    labels = []
    for n in range(2):
        within = f"restoreChoice{n}"
        label = fresh.prop("title", "text", within=within, visible=True)
        if fresh.prop("title", "truncated", within=within, visible=True):
            raise JourneyFailure(f"alice-fresh: the choice \"{label}\" is cut short")
        labels.append(label)
    if labels[0] == labels[1]:
        raise JourneyFailure(f"alice-fresh: two backups read alike: {labels}")
    fresh.click("restoreChoice0")
    passphrase(fresh, "restorePrompt", "correct horse battery")
    snack(fresh, "Restored 1 conversation(s) and 1 message(s).", "alice-fresh: the restore's count")
    go_to(fresh, 0, "chatsPage")
    fresh.click("rowSubtitle", text="Before the backup")
    fresh.wait_shown("bubbleText", "alice-fresh: the restored message", text="Before the backup")
    # The restore's message is laid over the screen for a while; the screen is judged without it.
    fresh.wait_gone("snackBar", "alice-fresh: the restore's message to go")
    fresh.check_layout("the restored conversation")


def journey_link_device(j):
    """A second device linked from the settings: the code the sheet shows, typed into a fresh
    profile's "Use a code from another device", signs it in to the same account."""
    alice = j.start("alice")
    alice_name = unique("al")
    sign_up(j.service, alice, alice_name, "Alice")
    go_to(alice, 3, "settingsPage")
    scroll_to(alice, "linkDeviceRow")
    alice.click("linkDeviceRow")
    alice.wait_shown("linkDeviceSheet", "alice: the link sheet")
    code = wait_until(lambda: alice.prop("linkPayloadText", "text"), "alice: the link code on the sheet")
    alice.check_layout("the link sheet")

    laptop = j.start("alice-laptop")
    laptop.wait_shown("destinationField", "alice-laptop: the sign-in screen")
    click_until(laptop, "modeButton", "deviceCodeField", "alice-laptop: the device code step")
    laptop.fill("deviceCodeField", code)
    laptop.key("Return")
    laptop.wait_shown("chatsPage", "alice-laptop: the chat list on the linked device")
    laptop.check_layout("the chat list on the linked device")
    go_to(laptop, 3, "settingsPage")
    laptop.wait_shown("profileHeader", "alice-laptop: the same account in the settings", subtitle="@" + alice_name)


def click_until(app, name, shows, what, **where):
    """Clicks until `shows` is on screen: a click that lands while the screen still moves in is
    clicked again, as a person would."""
    seen = shows if callable(shows) else (lambda: app.shown(shows))

    def clicked():
        app.click(name, **where)
        try:
            return wait_until(seen, what, 2)
        except JourneyFailure:
            return False
    wait_until(clicked, what)


def close_with_escape(app, name, what):
    """Escape closes what is on top: a menu still open first, then the sheet under it."""
    def closed():
        app.key("Escape")
        try:
            return wait_until(lambda: not app.shown(name), what, 2)
        except JourneyFailure:
            return False
    wait_until(closed, what)


def journey_block(j):
    """Block and unblock on this device: blocking from the one-to-one chat's profile sheet hides
    that chat; the person's messages still arrive; a shared group's member row unblocks them and
    the chat comes back with those messages."""
    alice, bob = j.start("alice"), j.start("bob")
    alice_name, bob_name = unique("al"), unique("bo")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")
    start_chat(alice, bob_name)
    send(alice, "Hello Bob")
    create_group(alice, "Pair", [bob_name])
    send(alice, "In the group")

    bob.click("rowSubtitle", text="Hello Bob")
    bob.wait_shown("bubbleText", "bob: alice's message", text="Hello Bob")
    click_until(bob, "headerLead", "peerProfileSheet", "bob: the profile sheet")
    bob.check_layout("the profile sheet")
    bob.click("blockTile", title="Block on this device")
    bob.wait_shown("confirmActionDialog", "bob: the question before blocking")
    bob.check_layout("the question before blocking")
    bob.click("confirmAction")
    bob.wait_gone("peerProfileSheet", "bob: the profile sheet to close on blocking")
    snack(bob, "Blocked on this device", "bob: the block confirmed")
    bob.wait_shown("chatsPage", "bob: the chat list after blocking")
    wait_until(lambda: not bob.shown("rowSubtitle", text="Hello Bob"), "bob: alice's chat left out of the list")
    bob.wait_shown("rowSubtitle", "bob: the shared group still listed", text="In the group")
    # The confirmation is laid over the screen for a while; the screen is judged without it.
    bob.wait_gone("snackBar", "bob: the confirmation to go")
    bob.check_layout("the chat list without the blocked person's chat")

    go_to(alice, 0, "chatsPage")
    click_until(alice, "rowSubtitle", lambda: alice.shown("headerTitle", text="Bob"), "alice: her chat with Bob",
                text="Hello Bob")
    send(alice, "While blocked")

    bob.click("rowSubtitle", text="In the group")
    click_until(bob, "headerLead", "peerProfileSheet", "bob: the group's sheet")
    bob.wait_shown("memberRow_" + alice_name, "bob: alice among the group's members")
    click_until(bob, "memberMenuButton", "memberMenu", "bob: alice's member menu", within="memberRow_" + alice_name)
    bob.click("menuBlock", text="Unblock on this device")
    wait_until(lambda: bob.prop("menuBlock", "text", within="memberRow_" + alice_name) == "Block on this device",
               "bob: alice's member row to offer blocking again")
    close_with_escape(bob, "peerProfileSheet", "bob: the group's sheet to close")
    go_to(bob, 0, "chatsPage")
    bob.wait_shown("rowSubtitle", "bob: alice's chat listed again with the message sent while blocked",
                   text="While blocked")
    bob.wait_gone("snackBar", "bob: the confirmation to go")
    bob.check_layout("the chat list after unblocking")


def journey_sign_out(j):
    """Sign out from the settings: the sign-in screen again, and the account signs back in."""
    alice = j.start("alice")
    alice_name = unique("al")
    sign_up(j.service, alice, alice_name, "Alice")
    go_to(alice, 3, "settingsPage")
    scroll_to(alice, "signOutRow")
    alice.click("signOutRow")
    alice.wait_shown("destinationField", "alice: the sign-in screen after signing out")
    alice.check_layout("the sign-in screen after signing out")
    sign_in(j.service, alice, f"{alice_name}@example.test")


def journey_chat_button(j):
    """"Chat" with a typed @username starts the conversation and opens it."""
    alice, bob = j.start("alice"), j.start("bob")
    alice_name, bob_name = unique("al"), unique("bo")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")

    open_new_message(bob)
    bob.type("@" + alice_name.upper())
    wait_until(lambda: bob.prop("toField", "text") == "@" + alice_name.upper(), "bob: the username in the \"To\" field")
    bob.click("chatButton")
    bob.wait_gone("newMessageDialog", "bob: the dialog to close on \"Chat\"")
    bob.wait_shown("headerTitle", "bob: the conversation with Alice to open", text="Alice")
    bob.wait_shown("composerField")
    bob.check_layout("the conversation opened by \"Chat\"")


JOURNEYS = {
    "chat_button": journey_chat_button,
    "talk": journey_talk,
    "group": journey_group,
    "backup": journey_backup,
    "sign_out": journey_sign_out,
    "block": journey_block,
    "link_device": journey_link_device,
    "sign_up": journey_sign_up,
    "new_message": journey_new_message,
}



if __name__ == "__main__":
    sys.exit(journey_main(JOURNEYS))
