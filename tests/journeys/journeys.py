"""The program as a person uses it: real `velmor` processes, each with its own profile, against the
local service, driven only by mouse and key input through each program's test inspector.

    journeys.py --velmor PATH --source DIR --out DIR [--size 1280x720] [--theme light|dark] JOURNEY
"""

import argparse
import sys
import uuid

from journey_support import Journey, JourneyFailure, wait_until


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
    "sign_up": journey_sign_up,
    "new_message": journey_new_message,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--velmor", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--size", default="1280x720", help="the window's size, WIDTHxHEIGHT")
    p.add_argument("--theme", choices=["light", "dark"], default="light",
                   help="dark: each profile chooses the Night theme once signed up")
    p.add_argument("journey", choices=sorted(JOURNEYS))
    args = p.parse_args()
    w, h = (int(v) for v in args.size.split("x"))
    journey = Journey(f"{args.journey}-{w}x{h}-{args.theme}", args.velmor, args.source, args.out, (w, h))
    journey.theme = args.theme
    return journey.run(JOURNEYS[args.journey])


if __name__ == "__main__":
    try:
        sys.exit(main())
    except JourneyFailure as e:
        print(e, file=sys.stderr)
        sys.exit(1)
