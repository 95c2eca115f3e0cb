#include "velmor/mesh/nearby_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

using namespace velmor;

namespace {

NearbyPeer radio(const QString& id, const QString& name, std::optional<int> rssi = std::nullopt) {
    NearbyPeer p;
    p.id = id;
    p.displayName = name;
    p.rssi = rssi;
    return p;
}

BeaconIdentity beacon(const QString& user, const QString& name) {
    return BeaconIdentity{QString("dev-" + user), name, QString("ik-" + user), user, QString("name_" + user)};
}

struct Recorder {
    explicit Recorder(MutableNearbyDiscovery& d) {
        QObject::connect(&d, &NearbyDiscovery::peersStream, [this](const QList<NearbyPeer>& l) { lists.push_back(l); });
    }
    std::vector<QList<NearbyPeer>> lists;
};

}  // namespace

TEST(NearbyDiscovery, StoppedListIgnoresEverything) {
    MutableNearbyDiscovery d;
    Recorder rec(d);
    d.upsertPeer(radio("AA", "A"));
    d.applyIdentityBeacon("user:u", beacon("u", "U"));
    EXPECT_TRUE(d.peers().isEmpty());
    EXPECT_TRUE(rec.lists.empty());
}

TEST(NearbyDiscovery, StartAndStopPublish) {
    MutableNearbyDiscovery d;
    Recorder rec(d);
    d.start();
    d.upsertPeer(radio("AA", "A"));
    d.stop();
    ASSERT_EQ(rec.lists.size(), 3u);
    EXPECT_TRUE(rec.lists[0].isEmpty());
    EXPECT_EQ(rec.lists[1].size(), 1);
    EXPECT_TRUE(rec.lists[2].isEmpty());
    EXPECT_TRUE(d.peers().isEmpty());
    d.dispose();
    d.start();
    EXPECT_EQ(rec.lists.size(), 3u);  // closed stream
}

TEST(NearbyDiscovery, ABeaconKeepsToItsOwnEntryAndRadioSightingsToTheirs) {
    MutableNearbyDiscovery d;
    d.start();
    d.upsertPeer(radio("AA", "Pixel", -50));
    d.applyIdentityBeacon("user:u", beacon("u", "Uma"));
    ASSERT_EQ(d.peers().size(), 2);
    EXPECT_EQ(d.peers()[0], radio("AA", "Pixel", -50));
    NearbyPeer p = d.peers()[1];
    EXPECT_EQ(p.id, "user:u");
    EXPECT_EQ(p.displayName, "Uma");
    EXPECT_EQ(p.userId, "u");
    EXPECT_EQ(p.deviceId, "dev-u");
    EXPECT_EQ(p.identityPublicKeyB64, "ik-u");
    EXPECT_EQ(p.rssi, std::nullopt);
    EXPECT_FALSE(p.simulated);
    EXPECT_TRUE(p.hasAccountIdentity());

    d.upsertPeer(radio("AA", "Pixel", -70));
    EXPECT_EQ(d.peers()[0].rssi, -70);
    EXPECT_EQ(d.peers()[1], p);
    // A beacon under an existing key updates that entry.
    d.applyIdentityBeacon("user:u", beacon("u", "Uma 2"));
    EXPECT_EQ(d.peers()[1].displayName, "Uma 2");
    EXPECT_EQ(d.peers().size(), 2);

    // A sighting with neither name nor rssi changes nothing and publishes nothing.
    Recorder rec(d);
    const NearbyPeer before = d.peers()[0];
    d.upsertPeer(radio("AA", "", std::nullopt));
    d.upsertPeer(radio("AA", "Pixel", -70));
    EXPECT_EQ(d.peers()[0], before);
    EXPECT_TRUE(rec.lists.empty());
}

TEST(NearbyDiscovery, WithSeveralNeighboursNoNameSitsOnAnotherDevicesAddress) {
    // Beacons arrive in an order that has nothing to do with the order of the sightings: B's
    // owner v is heard first. Nothing ties a beacon to an address, so neither lands on one.
    MutableNearbyDiscovery d;
    d.start();
    d.upsertPeer(radio("AA", "A"));
    d.upsertPeer(radio("BB", "B"));
    d.applyIdentityBeacon("user:v", beacon("v", "V"));
    d.applyIdentityBeacon("user:u", beacon("u", "U"));
    d.applyIdentityBeacon("user:u", beacon("u", "U2"));
    const auto peers = d.peers();
    ASSERT_EQ(peers.size(), 4);
    EXPECT_EQ(peers[0], radio("AA", "A"));
    EXPECT_EQ(peers[1], radio("BB", "B"));
    EXPECT_EQ(peers[2].id, "user:v");
    EXPECT_EQ(peers[3].id, "user:u");
    EXPECT_EQ(peers[3].displayName, "U2");
    EXPECT_EQ(d.peerForUserId("u")->id, "user:u");
}

TEST(NearbyDiscovery, SightingWithIdentityMergesField) {
    MutableNearbyDiscovery d;
    d.start();
    NearbyPeer first = radio("AA", "A", -40);
    first.userId = "u";
    first.username = "uu";
    first.deviceId = "dev";
    d.upsertPeer(first);
    NearbyPeer second = radio("AA", "", std::nullopt);
    second.userId = "u2";
    second.username = "uu2";
    d.upsertPeer(second);
    const NearbyPeer p = d.peers()[0];
    EXPECT_EQ(p.userId, "u2");
    EXPECT_EQ(p.username, "uu2");
    EXPECT_EQ(p.deviceId, "dev");  // none keeps
    EXPECT_EQ(p.rssi, -40);
}

TEST(NearbyDiscovery, Lookups) {
    MutableNearbyDiscovery d;
    EXPECT_FALSE(d.isUserNearby("u"));
    d.start();
    d.applyIdentityBeacon("user:u", beacon("u", "U"));
    d.upsertPeer(radio("AA", "A"));
    ASSERT_TRUE(d.peerForUserId("u"));
    EXPECT_EQ(d.peerForUserId("u")->id, "user:u");
    EXPECT_TRUE(d.isUserNearby("u"));
    EXPECT_FALSE(d.isUserNearby("x"));
    EXPECT_FALSE(d.peerForUserId("x"));
}

TEST(NearbyDiscovery, AFloodOfFreshIdsKeepsTheListBounded) {
    auto clock = std::make_shared<ManualClock>();
    MutableNearbyDiscovery d(clock);
    d.start();
    d.upsertPeer(radio("AA", "A"));
    for (int i = 0; i < 20000; ++i) {
        clock->advance(1ms);
        d.applyIdentityBeacon(QString("user:f%1").arg(i), beacon(QString("f%1").arg(i), "F"));
        if (i % 100 == 0) d.upsertPeer(radio("AA", "A"));  // still heard, every tenth of a second
    }
    const auto peers = d.peers();
    ASSERT_EQ(peers.size(), MutableNearbyDiscovery::maxPeers);
    // The entries unheard longest gave way; the one still heard stayed.
    EXPECT_TRUE(std::any_of(peers.begin(), peers.end(), [](const NearbyPeer& p) { return p.id == "AA"; }));
    EXPECT_EQ(peers.last().id, "user:f19999");
    EXPECT_FALSE(d.isUserNearby("f0"));
    EXPECT_TRUE(d.isUserNearby("f19999"));
}

TEST(NearbyDiscovery, TextsAreBoundedAndOverlongIdsDropped) {
    MutableNearbyDiscovery d;
    d.start();
    const QString huge(60000, QChar('n'));
    d.applyIdentityBeacon("user:u", beacon("u", huge));
    d.upsertPeer(radio("AA", huge));
    d.upsertPeer(radio(QString(MutableNearbyDiscovery::maxIdLength + 1, QChar('A')), "x"));
    d.applyIdentityBeacon("user:" + huge, beacon("w", "W"));
    const auto peers = d.peers();
    ASSERT_EQ(peers.size(), 2);
    for (const auto& p : peers) EXPECT_EQ(p.displayName.size(), MutableNearbyDiscovery::maxNameLength) << p.id.toStdString();
    // A cut never splits a character made of two UTF-16 units.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    QString name = QString(MutableNearbyDiscovery::maxNameLength - 1, QChar('e')) + emoji;
    d.upsertPeer(radio("BB", name));
    EXPECT_EQ(d.peers().last().displayName, QString(MutableNearbyDiscovery::maxNameLength - 1, QChar('e')));
}

TEST(NearbyDiscovery, EntriesUnheardForAMinuteExpire) {
    auto clock = std::make_shared<ManualClock>();
    MutableNearbyDiscovery d(clock);
    Recorder rec(d);
    d.start();
    d.upsertPeer(radio("AA", "A", -50));
    d.applyIdentityBeacon("user:u", beacon("u", "U"));
    d.upsertPeer(radio("BB", "B"));
    for (int i = 0; i < 8; ++i) {  // B's radio and u's beacons go on; A falls silent
        clock->advance(8s);
        d.upsertPeer(radio("BB", "B", -60 - i));
        d.applyIdentityBeacon("user:u", beacon("u", "U"));
    }
    const auto peers = d.peers();
    ASSERT_EQ(peers.size(), 2);
    EXPECT_EQ(peers[0].id, "user:u");
    EXPECT_EQ(peers[1].id, "BB");
    EXPECT_TRUE(d.isUserNearby("u"));
    // Nothing heard at all: the timer empties the list and publishes it.
    clock->advance(MutableNearbyDiscovery::unheardAfter - 1s);
    EXPECT_EQ(d.peers().size(), 2);
    clock->advance(MutableNearbyDiscovery::expiryCheckEvery + 1s);
    EXPECT_TRUE(d.peers().isEmpty());
    EXPECT_FALSE(d.isUserNearby("u"));
    EXPECT_TRUE(rec.lists.back().isEmpty());
    d.stop();
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

// A beacon that the radio link says came through link BB lands on BB's entry, whether BB was
// sighted before or after it, and takes the place of the entry it had under its own key.
TEST(NearbyDiscovery, ABeaconLandsOnTheRadioEntryOfItsLink) {
    MutableNearbyDiscovery d;
    d.start();
    d.upsertPeer(radio("AA", "Velmor 00:AA", -50));
    d.upsertPeer(radio("BB", "Velmor 00:BB", -60));
    d.applyIdentityBeacon("user:u", beacon("u", "Uma"));  // heard before its link was known
    ASSERT_EQ(d.peers().size(), 3);
    d.noteBeaconLink("BB", "u");
    d.applyIdentityBeacon("user:u", beacon("u", "Uma"));
    ASSERT_EQ(d.peers().size(), 2);
    EXPECT_EQ(d.peers()[0], radio("AA", "Velmor 00:AA", -50));
    const NearbyPeer uma = d.peers()[1];
    EXPECT_EQ(uma.id, "BB");
    EXPECT_EQ(uma.rssi, -60);
    EXPECT_EQ(uma.displayName, "Uma");
    EXPECT_EQ(uma.identityPublicKeyB64, "ik-u");
    EXPECT_TRUE(uma.hasAccountIdentity());
    EXPECT_EQ(d.peerForUserId("u")->id, "BB");

    // A note steers one beacon; the next without one still finds u's entry by its user id.
    d.applyIdentityBeacon("user:u", beacon("u", "Uma 2"));
    ASSERT_EQ(d.peers().size(), 2);
    EXPECT_EQ(d.peers()[1].displayName, "Uma 2");

    // Beacon first, sighting after: one entry under the link's address.
    d.noteBeaconLink("CC", "v");
    d.applyIdentityBeacon("user:v", beacon("v", "Vic"));
    d.upsertPeer(radio("CC", "Velmor 00:CC", -70));
    ASSERT_EQ(d.peers().size(), 3);
    EXPECT_EQ(d.peers()[2].id, "CC");
    EXPECT_EQ(d.peers()[2].rssi, -70);
    EXPECT_EQ(d.peers()[2].userId, "v");

    // A note for one user steers no other user's beacon, and a stopped list forgets its notes.
    d.noteBeaconLink("AA", "w");
    d.applyIdentityBeacon("user:x", beacon("x", "X"));
    EXPECT_EQ(d.peers()[0], radio("AA", "Velmor 00:AA", -50));
    EXPECT_EQ(d.peerForUserId("x")->id, "user:x");
    d.stop();
    d.start();
    d.applyIdentityBeacon("user:w", beacon("w", "W"));
    ASSERT_EQ(d.peers().size(), 1);
    EXPECT_EQ(d.peers()[0].id, "user:w");
    // Links with overlong or empty ids are not noted.
    d.noteBeaconLink(QString(MutableNearbyDiscovery::maxIdLength + 1, QChar('A')), "y");
    d.noteBeaconLink("", "y");
    d.applyIdentityBeacon("user:y", beacon("y", "Y"));
    EXPECT_EQ(d.peerForUserId("y")->id, "user:y");
}
