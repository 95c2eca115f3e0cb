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

    Component {
        id: rowComponent
        NearbyPeerRow { width: 800; displayName: "Ann Lee"; username: "ann"; userId: "u-1"; identified: true }
    }

    // A person around is named in semi-bold.
    function test_peer_names_are_semi_bold() {
        const row = createTemporaryObject(rowComponent, testCase)
        const title = findByName(row, "title")
        compare(title.text, "Ann Lee")
        compare(title.font.weight, Font.DemiBold)
    }

    // The page opens at its top: the switch card below the top bar, wide and narrow.
    function test_the_switch_card_opens_below_the_top_bar_data() {
        return [ { tag: "800", width: 800 }, { tag: "1280", width: 1280 } ]
    }
    function test_the_switch_card_opens_below_the_top_bar(data) {
        const page = createTemporaryObject(pageComponent, testCase, { width: data.width })
        tryVerify(() => findByName(page, "nearbySwitchRow") !== null)
        waitForRendering(page)
        const bar = findByName(page, "nearbyTopBar")
        const list = findByName(page, "nearbyPeerList")
        tryCompare(list, "contentY", list.originY)
        const card = findByName(page, "nearbySwitchRow")
        verify(card.mapToItem(page, 0, 0).y >= bar.height, "the card starts at " + card.mapToItem(page, 0, 0).y)
    }
}
