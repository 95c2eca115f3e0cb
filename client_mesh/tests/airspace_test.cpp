#include "mesh_node.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

class AirspaceTest : public ::testing::Test {
protected:
    AirspaceTest() { air.setAutoDeliver(false); }

    // Devices named a, b, c, ... with the nearby stack started.
    void makeNodes(int n) {
        for (int i = 0; i < n; ++i) nodes.push_back(std::make_unique<MeshNode>(air, QString(QChar('a' + i)), clock));
    }
    // One after the other, as people switch Nearby on: the start beacon reaches only those already on.
    void startAll() {
        for (auto& n : nodes) {
            n->discovery->start();
            runTask(n->transport->start());
            air.runUntilIdle();
        }
    }
    void send(MeshNode& from, const Envelope& e) {
        runTask(from.transport->send({e}));
        air.runUntilIdle();
    }
    // Lets the beacon timers of every node tick once.
    void beaconRound() {
        std::vector<std::unique_ptr<IdentityBeaconTimer>> timers;
        for (auto& n : nodes) timers.push_back(std::make_unique<IdentityBeaconTimer>(clock, *n->transport));
        clock->advance(BleMeshTransport::beaconInterval);
        air.runUntilIdle();
    }
    MeshNode& node(int i) { return *nodes[static_cast<std::size_t>(i)]; }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SimulatedAirspace air{clock, 42};
    std::vector<std::unique_ptr<MeshNode>> nodes;
};

}  // namespace

TEST_F(AirspaceTest, PacketTravelsWithinHopLimitAndNotBeyond) {
    makeNodes(5);  // a - b - c - d - e
    for (int i = 0; i + 1 < 5; ++i) air.connect(node(i).device, node(i + 1).device);
    startAll();

    Envelope e = envelopeTo("m-ttl2", "c");
    e.ttl = 2;
    send(node(0), e);
    EXPECT_EQ(node(1).count("m-ttl2"), 1);
    EXPECT_EQ(node(2).count("m-ttl2"), 1);
    EXPECT_EQ(node(3).count("m-ttl2"), 0);
    EXPECT_EQ(node(0).count("m-ttl2"), 0);  // its own packet came back from b and was dropped
    // The hop count is visible to receivers: c got the last hop.
    EXPECT_EQ(node(2).received.back().ttl, 1);

    e.id = "m-ttl4";
    e.ttl = 4;
    send(node(0), e);
    EXPECT_EQ(node(4).count("m-ttl4"), 1);
    EXPECT_EQ(node(4).received.back().ttl, 1);
}

TEST_F(AirspaceTest, EachDeviceDeliversOnceDespiteDuplicatedReorderedFrames) {
    makeNodes(6);
    // Two rings joined by a bridge, so copies arrive along several paths.
    const int edges[][2] = {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 5}, {5, 3}, {1, 4}};
    for (const auto& edge : edges) air.connect(node(edge[0]).device, node(edge[1]).device);
    air.setFaults(FrameFaults{0.0, 0.5, true, 0ms});
    startAll();

    const QByteArray big(1500, 'q');  // 10 frames
    for (int k = 0; k < 5; ++k) send(node(k % 6), envelopeTo(QString("m%1").arg(k), "f", big + char('0' + k)));
    for (int k = 0; k < 5; ++k) {
        const QString id = QString("m%1").arg(k);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(node(i).count(id), i == k % 6 ? 0 : 1) << id.toStdString() << " at " << i;
        }
    }
    EXPECT_GT(air.stats().framesDuplicated, 0u);
    for (int i = 0; i < 6; ++i)
        for (const auto& e : node(i).received) EXPECT_EQ(e.ciphertext.left(1500), big);
}

TEST_F(AirspaceTest, InterleavedPacketsFromSeveralSendersReassemble) {
    makeNodes(3);  // a and c both next to b
    air.connect(node(0).device, node(1).device);
    air.connect(node(2).device, node(1).device);
    air.setFaults(FrameFaults{0.0, 0.0, true, 0ms});
    startAll();
    runTask(node(0).transport->send({envelopeTo("from-a", "b", QByteArray(900, 'a'))}));
    runTask(node(2).transport->send({envelopeTo("from-c", "b", QByteArray(900, 'c'))}));
    air.runUntilIdle();  // b's frames of both packets arrive mixed
    EXPECT_EQ(node(1).count("from-a"), 1);
    EXPECT_EQ(node(1).count("from-c"), 1);
    EXPECT_EQ(node(2).count("from-a"), 1);
    EXPECT_EQ(node(0).count("from-c"), 1);
}

TEST_F(AirspaceTest, BeaconsTravelOneHopAndNameTheRadioPeers) {
    makeNodes(3);  // a - b - c
    air.connect(node(0).device, node(1).device, -40);
    air.connect(node(1).device, node(2).device, -70);
    startAll();
    const int sentBefore = node(1).link->packetsSent();
    int heardBefore[3];
    for (int i = 0; i < 3; ++i) heardBefore[i] = node(i).beaconsHeard;
    beaconRound();

    // b lists its two radio neighbours and the two people their beacons name. Beacons carry no
    // radio address, so no identity is put on a radio entry, where it could sit on the wrong one.
    const auto peersOfB = node(1).discovery->peers();
    ASSERT_EQ(peersOfB.size(), 4);
    QSet<QString> addresses, users, names;
    for (const auto& p : peersOfB) {
        if (p.id.startsWith("user:")) {
            EXPECT_TRUE(p.hasAccountIdentity());
            EXPECT_EQ(p.id, "user:" + p.userId.value_or(QString()));
            users.insert(*p.userId);
            names.insert(p.displayName);
        } else {
            EXPECT_FALSE(p.userId);
            addresses.insert(p.id);
        }
    }
    EXPECT_EQ(addresses, (QSet<QString>{air.radioAddress(node(0).device), air.radioAddress(node(2).device)}));
    EXPECT_EQ(users, (QSet<QString>{"a", "c"}));
    EXPECT_EQ(names, (QSet<QString>{"Person a", "Person c"}));
    for (int end : {0, 2}) {
        const auto peers = node(end).discovery->peers();
        ASSERT_EQ(peers.size(), 2) << end;
        EXPECT_EQ(peers[0].id, air.radioAddress(node(1).device));
        EXPECT_EQ(peers[0].rssi, end == 0 ? -40 : -70);
        EXPECT_FALSE(peers[0].userId);
        EXPECT_EQ(peers[1].id, "user:b");
        EXPECT_EQ(peers[1].userId, "b");
        EXPECT_EQ(peers[1].username, "name_b");
        EXPECT_EQ(peers[1].displayName, "Person b");
        EXPECT_TRUE(node(end).discovery->isUserNearby("b"));
        EXPECT_FALSE(node(end).discovery->isUserNearby(end == 0 ? "c" : "a"));
    }
    // Never relayed: b sent its own beacon and nothing else, and each end heard only b's.
    EXPECT_EQ(node(1).link->packetsSent() - sentBefore, 1);
    EXPECT_EQ(node(0).beaconsHeard - heardBefore[0], 1);
    EXPECT_EQ(node(2).beaconsHeard - heardBefore[2], 1);
    EXPECT_EQ(node(1).beaconsHeard - heardBefore[1], 2);
    // Beacons never reach the incoming envelope stream.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(node(i).received.empty());
}

TEST_F(AirspaceTest, DevicesInRangeOfNobodySeeNobody) {
    makeNodes(2);
    startAll();
    beaconRound();
    send(node(0), envelopeTo("lonely", "b"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(node(i).discovery->peers().isEmpty());
        EXPECT_EQ(node(i).beaconsHeard, 0);
        EXPECT_TRUE(node(i).received.empty());
    }
    EXPECT_EQ(air.stats().framesSent, 0u);
}

TEST_F(AirspaceTest, LinkTakenDownCarriesNothingUntilUp) {
    makeNodes(3);  // a - b - c
    air.connect(node(0).device, node(1).device);
    air.connect(node(1).device, node(2).device);
    startAll();
    air.setLinkUp(node(1).device, node(2).device, false);
    send(node(0), envelopeTo("while-down", "c"));
    EXPECT_EQ(node(1).count("while-down"), 1);
    EXPECT_EQ(node(2).count("while-down"), 0);
    air.setLinkUp(node(1).device, node(2).device, true);
    send(node(0), envelopeTo("after-up", "c"));
    EXPECT_EQ(node(2).count("after-up"), 1);
}

TEST_F(AirspaceTest, StoppedDeviceHearsNothingAndSendsNothing) {
    makeNodes(2);
    air.connect(node(0).device, node(1).device);
    startAll();
    runTask(node(1).transport->stop());
    send(node(0), envelopeTo("to-stopped", "b"));
    EXPECT_EQ(node(1).count("to-stopped"), 0);
    EXPECT_EQ(node(0).link->commandCount(MeshLinkCommandKind::send), node(0).link->packetsSent());
    runTask(node(1).transport->start());
    // A link that is down takes a send without failing and without transmitting.
    runTask(node(0).engine->stop());
    const auto framesBefore = air.stats().framesSent;
    EXPECT_NO_THROW(runTask(node(0).engine->sendEnvelope(envelopeTo("down", "b"), std::nullopt, 1, std::nullopt)));
    EXPECT_EQ(air.stats().framesSent, framesBefore);
}

TEST_F(AirspaceTest, DroppedFrameLosesThePacketOnlyOnThatLink) {
    makeNodes(3);  // a next to b and c
    air.connect(node(0).device, node(1).device);
    air.connect(node(0).device, node(2).device);
    startAll();
    // Drop the second frame toward b.
    air.setFrameFilter([&](SimulatedAirspace::DeviceId, SimulatedAirspace::DeviceId to, const QByteArray& f) {
        return !(to == node(1).device && f.size() > 7 && f.at(7) == 1);
    });
    const Envelope e = envelopeTo("lossy", "b", QByteArray(400, 'l'));
    Envelope once = e;
    once.ttl = 1;
    send(node(0), once);
    EXPECT_EQ(node(1).count("lossy"), 0);
    EXPECT_EQ(node(2).count("lossy"), 1);
    EXPECT_EQ(node(1).link->reassembler().pendingCount(), 1u);

    air.setFrameFilter({});
    air.setLinkFaults(node(0).device, node(1).device, FrameFaults{1.0, 0.0, false, 0ms});
    send(node(0), envelopeTo("all-dropped", "b"));
    EXPECT_EQ(node(1).count("all-dropped"), 0);
    EXPECT_EQ(node(2).count("all-dropped"), 1);
}

TEST_F(AirspaceTest, DelayedFramesWaitForTheClock) {
    makeNodes(2);
    air.connect(node(0).device, node(1).device);
    startAll();
    air.setFaults(FrameFaults{0.0, 0.0, false, 250ms});
    send(node(0), envelopeTo("slow", "b", QByteArray(500, 's')));
    EXPECT_EQ(node(1).count("slow"), 0);
    EXPECT_EQ(air.framesDelayed(), 4u);
    clock->advance(249ms);
    air.runUntilIdle();
    EXPECT_EQ(node(1).count("slow"), 0);
    clock->advance(1ms);
    air.runUntilIdle();
    EXPECT_EQ(node(1).count("slow"), 1);
    EXPECT_EQ(air.framesDelayed(), 4u);  // b's relay back toward a, delayed in turn
    clock->advance(250ms);
    air.runUntilIdle();
    EXPECT_EQ(air.framesDelayed(), 0u);
    EXPECT_EQ(node(0).count("slow"), 0);
}

TEST(AirspaceEventLoop, DeliversOnTheEventLoopByItself) {
    auto clock = Clock::system();
    SimulatedAirspace air(clock);
    MeshNode a(air, "a", clock), b(air, "b", clock), c(air, "c", clock);
    air.connect(a.device, b.device);
    air.connect(b.device, c.device);
    for (MeshNode* n : {&a, &b, &c}) {
        n->discovery->start();
        runTask(n->transport->start());
    }
    runTask(a.transport->send({envelopeTo("looped", "c", QByteArray(2000, 'x'))}));
    EXPECT_TRUE(spinUntil([&] { return c.count("looped") == 1; }));
    EXPECT_TRUE(spinUntil([&] { return air.framesQueued() == 0; }));
    EXPECT_EQ(b.count("looped"), 1);
    EXPECT_EQ(a.count("looped"), 0);
}
