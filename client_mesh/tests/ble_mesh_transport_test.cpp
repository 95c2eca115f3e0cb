#include "velmor/mesh/ble_mesh_transport.h"

#include "recording_link.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

using namespace velmor;
using namespace std::chrono_literals;
using velmor::test::RecordingLink;
using velmor::test::runTask;

namespace {

const QDateTime kStart = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);

class BleMeshTransportTest : public ::testing::Test {
protected:
    BleMeshTransportTest() {
        auto owned = std::make_unique<RecordingLink>();
        link = owned.get();
        engine = std::make_shared<MeshEngine>(std::move(owned));
        transport = std::make_unique<BleMeshTransport>(engine, clock);
        QObject::connect(transport.get(), &MessageTransport::incoming,
                         [this](const IncomingEnvelope& e) { received.push_back(e); });
        QObject::connect(transport.get(), &BleMeshTransport::identityBeacons,
                         [this](const IdentityBeacon& b) { beacons.push_back(b); });
    }

    static IdentityBeacon ownBeacon() { return IdentityBeacon{"u-me", "dev1", "me", "Me", QString("IK==")}; }

    static Envelope dm(const QString& id) {
        Envelope e;
        e.id = id;
        e.senderDeviceId = "dev1";
        e.recipientUserIds = {"peer", "other"};
        e.conversationId = "c1";
        e.ciphertext = "ct";
        return e;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    RecordingLink* link = nullptr;
    std::shared_ptr<MeshEngine> engine;
    std::unique_ptr<BleMeshTransport> transport;
    std::vector<IncomingEnvelope> received;
    std::vector<IdentityBeacon> beacons;
};

}  // namespace

TEST_F(BleMeshTransportTest, SendPreconditions) {
    try {
        runTask(transport->send({dm("m")}));
        FAIL() << "no failure";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "BleMeshTransport not started");
    }
    EXPECT_TRUE(link->commands.empty());

    runTask(transport->start());
    for (int ttl : {0, -1}) {
        Envelope e = dm("m");
        e.ttl = ttl;
        try {
            runTask(transport->send({e}));
            FAIL() << "no failure";
        } catch (const ArgumentError& err) {
            EXPECT_STREQ(err.what(), "mesh TTL must be > 0");
        }
    }
    EXPECT_TRUE(link->sentPackets().empty());
    EXPECT_EQ(transport->kind(), TransportKind::nearby);
}

TEST_F(BleMeshTransportTest, SendMapsEnvelopeToPacket) {
    runTask(transport->start());
    runTask(transport->send({dm("m1")}));
    auto sent = link->sentPackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ttl, 8);
    EXPECT_EQ(sent[0].destUserId, "peer");
    EXPECT_EQ(sent[0].senderUserId, QString());  // no beacon: none, read back as empty
    EXPECT_EQ(sent[0].conversationId, "c1");

    transport->setLocalBeacon(ownBeacon());
    Envelope e = dm("m2");
    e.ttl = 3;
    e.recipientUserIds.clear();
    runTask(transport->send({e}));
    sent = link->sentPackets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].senderUserId, "u-me");
    EXPECT_EQ(sent[1].ttl, 3);
    EXPECT_EQ(sent[1].destUserId, QString());
}

TEST_F(BleMeshTransportTest, StartAnnouncesAndCounterRunsAcrossRestarts) {
    transport->setLocalBeacon(ownBeacon());
    runTask(transport->start());
    runTask(transport->start());
    EXPECT_EQ(transport->beaconCounter(), 1);
    runTask(transport->announceIdentity());
    clock->advance(5ms);
    runTask(transport->stop());
    runTask(transport->announceIdentity());  // stopped: nothing
    runTask(transport->start());
    const auto sent = link->sentPackets();
    ASSERT_EQ(sent.size(), 3u);
    const qint64 t = kStart.toMSecsSinceEpoch();
    EXPECT_EQ(sent[0].id, QString("beacon-dev1-1-%1").arg(t));
    EXPECT_EQ(sent[1].id, QString("beacon-dev1-2-%1").arg(t));
    EXPECT_EQ(sent[2].id, QString("beacon-dev1-3-%1").arg(t + 5));

    const MeshPacket& b = sent[2];
    EXPECT_EQ(b.version, 2);
    EXPECT_EQ(b.kind, 3);
    EXPECT_EQ(b.ttl, 1);
    EXPECT_EQ(b.senderUserId, "u-me");
    EXPECT_EQ(b.senderDeviceId, "dev1");
    EXPECT_EQ(b.conversationId, QString());
    EXPECT_EQ(b.destUserId, QString());
    EXPECT_EQ(b.payload, ownBeacon().encode());
}

TEST_F(BleMeshTransportTest, NoBeaconNoAnnouncement) {
    runTask(transport->start());
    runTask(transport->announceIdentity());
    EXPECT_EQ(transport->beaconCounter(), 0);
    EXPECT_TRUE(link->sentPackets().empty());
}

TEST_F(BleMeshTransportTest, ReceivedPacketsBecomeNearbyEnvelopes) {
    runTask(transport->start());
    clock->advance(1s);

    MeshPacket v1;
    v1.version = 1;
    v1.id = "old";
    v1.kind = 1;
    v1.ttl = 4;
    v1.payload = "p1";
    link->hear(v1);

    MeshPacket v2;
    v2.id = "grp";
    v2.kind = 2;
    v2.ttl = 2;
    v2.senderUserId = "su";
    v2.senderDeviceId = "sd";
    v2.conversationId = "conv";
    v2.payload = "p2";
    link->hear(v2);

    ASSERT_EQ(received.size(), 2u);
    const Envelope& a = received[0].envelope;
    EXPECT_EQ(received[0].transport, TransportKind::nearby);
    EXPECT_EQ(a.id, "old");
    EXPECT_EQ(a.type, EnvelopeType::dm);
    EXPECT_EQ(a.senderDeviceId, "mesh");
    EXPECT_EQ(a.senderUserId, std::nullopt);
    EXPECT_EQ(a.conversationId, std::nullopt);
    EXPECT_TRUE(a.recipientUserIds.isEmpty());
    EXPECT_EQ(a.ttl, 4);
    EXPECT_EQ(a.createdAt, kStart.addSecs(1));

    const Envelope& b = received[1].envelope;
    EXPECT_EQ(b.type, EnvelopeType::group);
    EXPECT_EQ(b.senderDeviceId, "sd");
    EXPECT_EQ(b.senderUserId, "su");
    EXPECT_EQ(b.conversationId, "conv");
    EXPECT_EQ(b.recipientUserIds, QStringList{QString()});  // empty destination field
    EXPECT_EQ(b.ciphertext, "p2");
}

TEST_F(BleMeshTransportTest, BeaconsGoToTheirOwnStream) {
    runTask(transport->start());
    MeshPacket good;
    good.id = "beacon-x-1-1";
    good.kind = 3;
    good.ttl = 1;
    good.payload = R"({"u":"peer","d":"pd","un":"pal"})";
    link->hear(good);
    MeshPacket bad = good;
    bad.id = "beacon-x-2-1";
    bad.payload = R"({"u":"","d":"pd","un":"pal"})";
    link->hear(bad);
    ASSERT_EQ(beacons.size(), 1u);
    EXPECT_EQ(beacons[0].displayName, "pal");
    EXPECT_TRUE(received.empty());
}

TEST_F(BleMeshTransportTest, StopAndDisposeEndDelivery) {
    runTask(transport->start());
    runTask(transport->stop());
    EXPECT_FALSE(transport->isStarted());
    EXPECT_FALSE(engine->isRunning());

    runTask(transport->start());
    transport->dispose();
    EXPECT_FALSE(transport->isStarted());
    EXPECT_TRUE(engine->isRunning());  // dispose leaves the engine alone
    MeshPacket p;
    p.id = "late";
    link->hear(p);
    EXPECT_TRUE(received.empty());
}

TEST_F(BleMeshTransportTest, BeaconTimerAnnouncesEveryEightSeconds) {
    transport->setLocalBeacon(ownBeacon());
    runTask(transport->start());
    {
        IdentityBeaconTimer timer(clock, *transport);
        clock->advance(7999ms);
        EXPECT_EQ(transport->beaconCounter(), 1);
        clock->advance(1ms);
        EXPECT_EQ(transport->beaconCounter(), 2);
        // A failing tick is dropped and the next one still runs.
        link->failures[MeshLinkCommandKind::send] = "radio gone";
        clock->advance(8s);
        link->failures.clear();
        clock->advance(8s);
        EXPECT_EQ(transport->beaconCounter(), 4);
    }
    clock->advance(80s);
    EXPECT_EQ(transport->beaconCounter(), 4);
    // Four beacons were handed to the link, the failed one included.
    EXPECT_EQ(link->count(MeshLinkCommandKind::send), 4);
}
