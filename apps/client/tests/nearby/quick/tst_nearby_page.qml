import QtQuick
import QtTest
import Velmor

// The Nearby screen while signed out (no application scope): the switch is disabled with its
// sentence, and the off state offers no "Turn on Nearby" button.
TestCase {
    id: testCase
    name: "NearbyPage"
    width: 800
    height: 720
    when: windowShown

    Component {
        id: pageComponent
        NearbyPage { width: 800; height: 720 }
    }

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

    function test_signed_out_switch_is_disabled_and_off_state_has_no_button() {
        const page = createTemporaryObject(pageComponent, testCase)
        verify(page !== null)
        tryVerify(() => findByName(page, "nearbySwitch") !== null)
        const sw = findByName(page, "nearbySwitch")
        verify(!sw.enabled)
        verify(!sw.checked)
        const row = findByName(page, "nearbySwitchRow")
        compare(row.subtitle, "Sign in first, then turn this on.")
        compare(row.title, "Find people nearby")
        tryVerify(() => findByName(page, "nearbyOff") !== null)
        const empty = findByName(page, "nearbyOff")
        compare(empty.title, "Nearby is off")
        compare(empty.message, "Turn it on to find people around you. Cloud chats still work.")
        verify(empty.action === null)
        verify(findByName(page, "nearbyTurnOn") === null)
        verify(!findByName(page, "nearbyInfoBox").visible)
        compare(findByName(page, "nearbyTopBar").title, "Nearby")
    }
}
