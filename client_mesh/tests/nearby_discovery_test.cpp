#include "velmor/mesh/nearby_discovery.h"

#include <gtest/gtest.h>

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

TEST(NearbyDiscovery, BeaconAttachesToRadioPeerAndRadioNameComesBack) {
    MutableNearbyDiscovery d;
    d.start();
    d.upsertPeer(radio("AA", "Pixel", -50));
    d.applyIdentityBeacon("user:u", beacon("u", "Uma"));
    ASSERT_EQ(d.peers().size(), 1);
    NearbyPeer p = d.peers()[0];
    EXPECT_EQ(p.id, "AA");
    EXPECT_EQ(p.displayName, "Uma");
    EXPECT_EQ(p.userId, "u");
    EXPECT_EQ(p.deviceId, "dev-u");
    EXPECT_EQ(p.identityPublicKeyB64, "ik-u");
    EXPECT_EQ(p.rssi, -50);
    EXPECT_TRUE(p.hasAccountIdentity());

    d.upsertPeer(radio("AA", "Pixel", -70));
    p = d.peers()[0];
    EXPECT_EQ(p.displayName, "Pixel");
    EXPECT_EQ(p.rssi, -70);
    EXPECT_EQ(p.userId, "u");

    // A sighting with neither name nor rssi changes nothing.
    d.upsertPeer(radio("AA", "", std::nullopt));
    EXPECT_EQ(d.peers()[0], p);
}

TEST(NearbyDiscovery, BeaconsAttachInArrivalOrder) {
    MutableNearbyDiscovery d;
    d.start();
    d.upsertPeer(radio("AA", "A"));
    d.upsertPeer(radio("BB", "B"));
    d.applyIdentityBeacon("user:u", beacon("u", "U"));
    d.applyIdentityBeacon("user:v", beacon("v", "V"));
    d.applyIdentityBeacon("user:u", beacon("u", "U2"));
    const auto peers = d.peers();
    ASSERT_EQ(peers.size(), 2);
    EXPECT_EQ(peers[0].userId, "u");
    EXPECT_EQ(peers[0].displayName, "U2");
    EXPECT_EQ(peers[1].userId, "v");
}

TEST(NearbyDiscovery, BeaconWithoutFreePeerAddsUserEntry) {
    MutableNearbyDiscovery d;
    d.start();
    d.upsertPeer(radio("AA", "A"));
    d.applyIdentityBeacon("user:u", beacon("u", "U"));
    d.applyIdentityBeacon("user:w", beacon("w", "W"));
    const auto peers = d.peers();
    ASSERT_EQ(peers.size(), 2);
    EXPECT_EQ(peers[1].id, "user:w");
    EXPECT_EQ(peers[1].rssi, std::nullopt);
    EXPECT_FALSE(peers[1].simulated);
    // A beacon under an existing key updates that entry.
    d.applyIdentityBeacon("user:w", beacon("w", "W2"));
    EXPECT_EQ(d.peers()[1].displayName, "W2");
    EXPECT_EQ(d.peers().size(), 2);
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
