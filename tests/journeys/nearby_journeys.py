"""Nearby and safety numbers as a person meets them: real `velmor` programs on one simulated air,
meeting through the Nearby screen, comparing numbers and writing with the local service stopped; and
a conversation whose peer's identity changes under it.

    nearby_journeys.py --velmor PATH --sim-air PATH --source DIR --out DIR [--size 1280x720]
                       [--theme light|dark] JOURNEY
"""

import re
import subprocess
import sys

from journey_support import JourneyFailure, _end_with_parent, journey_main, stop_process, wait_until
from journeys import go_to, open_new_message, sign_up, unique


class Air:
    """The simulated air (velmor_sim_air) the programs of one journey share as their radio."""

    def __init__(self, journey, program):
        self.socket = str(journey.work / "air.sock")
        self.log_path = journey.work / "air.log"
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([program, self.socket], stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=_end_with_parent)
        journey.cleanups.append(self.stop)
        wait_until(lambda: "ready" in self.log_path.read_text() or self.process.poll() is not None,
                   "the simulated air", 30)
        if self.process.poll() is not None:
            raise JourneyFailure(f"the simulated air stopped with {self.process.returncode}")

    @property
    def radio(self):
        """The environment that puts a program on this air."""
        return {"VELMOR_RADIO": "sim:" + self.socket}

    def stop(self):
        stop_process(self.process, self.log)


def sixty_digits(text):
    """The digits a number's text shows, without its spacing (and without the markup of a rich
    text field, whose body alone is drawn)."""
    text = text or ""
    body = re.search(r"<body[^>]*>(.*)</body>", text, re.S)
    if body:
        text = re.sub(r"<[^>]*>", " ", body.group(1))
    return re.sub(r"\s", "", text)


def turn_on_nearby(app):
    """The Nearby destination, and its switch: the screen says it is looking."""
    go_to(app, 2, "nearbyPage")
    app.wait_shown("nearbyOff", f"{app.profile}: Nearby off")
    app.check_layout("the Nearby screen, off")
    app.click("nearbySwitch")
    wait_until(lambda: app.prop("nearbySwitch", "checked"), f"{app.profile}: the Nearby switch on")
    app.wait_shown("nearbyInfoBox", f"{app.profile}: the Nearby screen, on")


def listed_once(app, other):
    """Waits for `other` (a username) in the people list, and sees that it is the only row: one
    person nearby is one row, however many ways the radio and the beacon reported them."""
    app.wait_shown(f"nearbyPeer_{other}", f"{app.profile}: @{other} among the people nearby")
    rows = app.shown("nearbyPeer_*", within="nearbyPeerList")
    if len(rows) != 1:
        raise JourneyFailure(f"{app.profile}: one person nearby, but the list has "
                             f"{[r['name'] for r in rows]}")
    if app.shown("nearbyLooking"):
        raise JourneyFailure(f"{app.profile}: \"Looking around…\" beside a listed person")


def open_first_meeting(app, other):
    """Taps the person: the first-meeting sheet shows their number; answers its digits."""
    app.click(f"nearbyPeer_{other}")
    app.wait_shown("nearbySafetyDigits", f"{app.profile}: the first meeting's number for @{other}")
    if app.shown("nearbyNoNumber"):
        raise JourneyFailure(f"{app.profile}: the first-meeting sheet says it has no number")
    digits = app.prop("nearbySafetyDigits", "text")
    if len(sixty_digits(digits)) != 60 or not sixty_digits(digits).isdigit():
        raise JourneyFailure(f"{app.profile}: the first meeting's number is not sixty digits: {digits!r}")
    app.check_layout("the first-meeting sheet")
    return digits


def confirm_first_meeting(app, username):
    """"Numbers match — open chat": the sheet closes and the chat with that person opens, titled
    with the name the list showed (the radio's name of the device, or the account's)."""
    app.click("nearbyNumbersMatch")
    app.wait_gone("nearbyFirstMeetingSheet", f"{app.profile}: the first-meeting sheet to close")
    app.wait_shown("conversationPage", f"{app.profile}: the chat with @{username}")
    app.wait_shown("composerField")
    wait_until(lambda: any(t.get("text") not in ("", "Chat") for t in app.shown("headerTitle")),
               f"{app.profile}: the chat's title")
    app.check_layout("the chat opened from Nearby")


def send(app, text):
    app.fill("composerField", text)
    app.click("sendButton")
    app.wait_shown("bubbleText", f"{app.profile}: \"{text}\" in the conversation", text=text)


def meet_on_the_air(j, air):
    """Two signed-up people with Nearby on, each listing the other once."""
    alice = j.start("alice", air.radio)
    bob = j.start("bob", air.radio)
    alice_name, bob_name = unique("al"), unique("bo")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")
    return alice, bob, alice_name, bob_name


def journey_nearby_both_sides(j):
    """Both turn Nearby on, list each other once, see equal numbers and confirm; they write once
    with the service, and then with the service stopped the next message crosses the air."""
    air = Air(j, j.sim_air)
    alice, bob, alice_name, bob_name = meet_on_the_air(j, air)
    turn_on_nearby(alice)
    turn_on_nearby(bob)
    listed_once(alice, bob_name)
    listed_once(bob, alice_name)
    alice.check_layout("the Nearby screen with one person")

    digits = open_first_meeting(alice, bob_name)
    theirs = open_first_meeting(bob, alice_name)
    if sixty_digits(theirs) != sixty_digits(digits):
        raise JourneyFailure(f"the two sides show different numbers:\n  alice {digits!r}\n  bob   {theirs!r}")
    confirm_first_meeting(alice, bob_name)
    confirm_first_meeting(bob, alice_name)

    # The first message needs the peer's keys from the service once.
    send(alice, "Hello from across the room")
    bob.wait_shown("bubbleText", "bob: alice's first message in his chat", text="Hello from across the room")
    bob.check_layout("the Nearby chat with one message")

    j.service.stop()
    send(alice, "Met you by the river")
    bob.wait_shown("bubbleText", "bob: the message carried over the air with the service stopped",
                   text="Met you by the river")
    send(bob, "Over the air too")
    alice.wait_shown("bubbleText", "alice: bob's answer over the air", text="Over the air too")
    alice.check_layout("the chat written over the air")


def journey_nearby_offline_first_meeting(j):
    """Two people who never wrote to each other meet with the service stopped: the sheet shows the
    number of the keys their beacons carry, the same on both sides, and confirming records it, so
    the next tap opens the chat without asking again."""
    air = Air(j, j.sim_air)
    alice, bob, alice_name, bob_name = meet_on_the_air(j, air)
    j.service.stop()
    turn_on_nearby(alice)
    turn_on_nearby(bob)
    listed_once(alice, bob_name)
    listed_once(bob, alice_name)

    digits = open_first_meeting(alice, bob_name)
    theirs = open_first_meeting(bob, alice_name)
    if sixty_digits(theirs) != sixty_digits(digits):
        raise JourneyFailure(f"the two sides show different numbers:\n  alice {digits!r}\n  bob   {theirs!r}")
    confirm_first_meeting(alice, bob_name)
    confirm_first_meeting(bob, alice_name)

    # The confirmation was recorded: back on the Nearby screen, the chat opens at once. The narrow
    # window shows the chat alone: back to the list first, where the bottom bar is.
    if not (alice.shown("railDest2") or alice.shown("barDest2")):
        alice.click("backButton")
        alice.wait_shown("chatsPage", "alice: the chat list again")
    go_to(alice, 2, "nearbyPage")
    alice.click(f"nearbyPeer_{bob_name}")
    alice.wait_shown("composerField", "alice: the chat with Bob, opened without a sheet")
    if alice.shown("nearbyFirstMeetingSheet"):
        raise JourneyFailure("alice: the first-meeting sheet again after she confirmed the number")


def sign_in_existing(service, app, username):
    """The account's e-mail, its code, and "I already have an account": this computer joins it."""
    email = f"{username}@example.test"
    def codes():
        return [c for c, d in service.CODE.findall(service.log_path.read_text()) if d == email]
    app.wait_shown("destinationField", f"{app.profile}: the sign-in screen")
    app.fill("destinationField", email)
    # The code the service prints for this request, not the one of the account's first sign-up.
    earlier = len(codes())
    app.click("primaryButton")
    app.wait_shown("codeField", f"{app.profile}: the code step")
    code = wait_until(lambda: codes()[earlier] if len(codes()) > earlier else None,
                      f"the service to print a new code for {email}")
    app.fill("codeField", code)
    app.click("primaryButton")
    app.wait_shown("existingAccountButton", f"{app.profile}: the profile step")
    app.check_layout("the profile step of an existing account")
    app.click("existingAccountButton")
    app.wait_shown("chatsPage", f"{app.profile}: the chat list after joining the account")


def safety_number(app):
    """"More", "Safety number": the sheet's digits once it has computed them."""
    def menu_open():
        # A click that lands while the screen still moves in is clicked again, as a person would.
        app.click("moreButton")
        try:
            return wait_until(lambda: app.shown("menu_safety"), "the menu", 2)
        except JourneyFailure:
            return False
    wait_until(menu_open, f"{app.profile}: the \"More\" menu")
    app.click("menu_safety")
    return read_safety_sheet(app)


def read_safety_sheet(app):
    app.wait_shown("safetyDigits", f"{app.profile}: the safety number's digits")
    digits = app.prop("safetyDigits", "text")
    if len(sixty_digits(digits)) != 60 or not sixty_digits(digits).isdigit():
        raise JourneyFailure(f"{app.profile}: the safety number is not sixty digits: {sixty_digits(digits)!r}")
    app.check_layout("the safety-number sheet")
    app.key("Escape")
    app.wait_gone("safetyNumberSheet", f"{app.profile}: the safety-number sheet to close")
    return digits


def journey_changed_identity(j):
    """A new conversation shows a safety number before any message; then Bob's account joins a new
    computer with a new identity and writes from it: Alice's conversation shows where the number
    changed, and that line opens the sheet with the new number."""
    alice, bob = j.start("alice"), j.start("bob")
    alice_name, bob_name = unique("al"), unique("bo")
    sign_up(j.service, alice, alice_name, "Alice")
    sign_up(j.service, bob, bob_name, "Bob")

    open_new_message(alice)
    alice.type(bob_name)
    alice.wait_shown("tileSubtitle", "alice: bob in the people list", text="@" + bob_name)
    alice.click("tileSubtitle", text="@" + bob_name)
    alice.wait_shown("conversationPage", "alice: the new conversation")
    alice.wait_shown("composerField")
    before = safety_number(alice)

    send(alice, "Hello Bob")
    bob.wait_shown("rowSubtitle", "bob: alice's message in his chat list", text="Hello Bob")
    bob.stop()

    # The same account on a new computer, with an identity of its own.
    bob2 = j.start("bob-new")
    sign_in_existing(j.service, bob2, bob_name)
    # The account's chat with Alice is on the new computer too.
    bob2.click("rowTitle", text="Alice")
    bob2.wait_shown("headerTitle", "bob-new: the conversation with alice", text="Alice")
    bob2.wait_shown("composerField")
    send(bob2, "New computer")

    alice.wait_shown("bubbleText", "alice: bob's message from his new computer", text="New computer")
    line = "Your safety number with Bob changed"
    alice.wait_shown("safetyNumberLineText", "alice: the line where the safety number changed", text=line)
    alice.check_layout("the conversation with the changed safety number")
    alice.click("safetyNumberLineText", text=line, hold_ms=80)
    after = read_safety_sheet(alice)
    if sixty_digits(after) == sixty_digits(before):
        raise JourneyFailure(f"alice: the safety number did not change: {after!r}")


JOURNEYS = {
    "nearby_both_sides": journey_nearby_both_sides,
    "nearby_offline_first_meeting": journey_nearby_offline_first_meeting,
    "changed_identity": journey_changed_identity,
}



if __name__ == "__main__":
    sys.exit(journey_main(
        JOURNEYS,
        lambda p: p.add_argument("--sim-air", required=True, help="the simulated air's broker, velmor_sim_air"),
        lambda journey, args: setattr(journey, "sim_air", args.sim_air)))
