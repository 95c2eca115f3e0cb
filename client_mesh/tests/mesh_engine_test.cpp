#include "velmor/mesh/mesh_engine.h"
#include "velmor/mesh/ble_frame.h"

#include "recording_link.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

using namespace velmor;
using velmor::test::RecordingLink;
using velmor::test::runTask;

namespace {

MeshPacket relayable(const QString& id, int ttl, int kind = 1) {
    MeshPacket p;
    p.id = id;
    p.ttl = ttl;
    p.kind = kind;
    p.destUserId = "someone-else";
    p.payload = "x";
    return p;
}

class MeshEngineTest : public ::testing::Test {
protected:
    MeshEngineTest() {
        auto owned = std::make_unique<RecordingLink>();
        link = owned.get();
        engine = std::make_unique<MeshEngine>(std::move(owned));
        QObject::connect(engine.get(), &MeshEngine::incomingPackets,
                         [this](const MeshPacket& p) { published.push_back(p); });
    }
    void startEngine() {
        runTask(engine->start());
        link->commands.clear();
    }

    RecordingLink* link = nullptr;
    std::unique_ptr<MeshEngine> engine;
    std::vector<MeshPacket> published;
};

}  // namespace

TEST_F(MeshEngineTest, StartOnceStopAlways) {
    runTask(engine->stop());
    EXPECT_EQ(link->count(MeshLinkCommandKind::stopScan), 1);
    runTask(engine->start());
    runTask(engine->start());
    EXPECT_EQ(link->count(MeshLinkCommandKind::startScan), 1);
    EXPECT_TRUE(engine->isRunning());
    runTask(engine->stop());
    EXPECT_FALSE(engine->isRunning());
}

TEST_F(MeshEngineTest, FailedStartScanReachesCallerAndStaysRunning) {
    link->failures[MeshLinkCommandKind::startScan] = "radio off";
    EXPECT_THROW(runTask(engine->start()), StateError);
    EXPECT_TRUE(engine->isRunning());
    // Still subscribed: packets are handled.
    link->hear(relayable("p", 1));
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(MeshEngineTest, ReceivesOnlyWhileRunning) {
    link->hear(relayable("before", 3));
    startEngine();
    link->hear(relayable("during", 3));
    runTask(engine->stop());
    link->hear(relayable("after", 3));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].id, "during");
}

TEST_F(MeshEngineTest, RelayRules) {
    startEngine();
    struct Case { const char* id; int ttl; int kind; bool relayed; };
    const Case cases[] = {
        {"ttl0", 0, 1, false}, {"ttl1", 1, 1, false}, {"ttl2", 2, 1, true},   {"ttl8", 8, 2, true},
        {"ttl255", 255, 1, true}, {"ctrl", 8, 3, false}, {"odd-kind", 5, 9, true},
    };
    for (const auto& c : cases) {
        link->commands.clear();
        published.clear();
        link->hear(test::withRawTtl(relayable(c.id, 1, c.kind), c.ttl));
        ASSERT_EQ(published.size(), 1u) << c.id;
        EXPECT_EQ(published[0].ttl, c.ttl) << c.id;  // published as received
        const auto sent = link->sentPackets();
        ASSERT_EQ(sent.size(), c.relayed ? 1u : 0u) << c.id;
        if (!c.relayed) continue;
        MeshPacket expected = relayable(c.id, std::min(c.ttl - 1, 8), c.kind);
        // Read back from version 2, the texts come as empty ones.
        expected.conversationId = expected.senderUserId = expected.senderDeviceId = QString();
        EXPECT_EQ(sent[0], expected) << c.id;
    }
}

TEST_F(MeshEngineTest, RelayKeepsVersionOne) {
    startEngine();
    MeshPacket v1 = relayable("v1", 4);
    v1.version = 1;
    link->hear(v1);
    const auto sent = link->sentPackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].version, 1);
    EXPECT_EQ(sent[0].ttl, 3);
    EXPECT_EQ(sent[0].destUserId, "someone-else");
}

TEST_F(MeshEngineTest, DuplicatesAndOwnPacketsAreDropped) {
    startEngine();
    link->hear(relayable("dup", 5));
    link->hear(relayable("dup", 5));
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(link->sentPackets().size(), 1u);

    Envelope e;
    e.id = "own";
    e.senderDeviceId = "me";
    runTask(engine->sendEnvelope(e, QString("u"), std::nullopt, std::nullopt));
    link->commands.clear();
    link->hear(relayable("own", 7));
    EXPECT_EQ(published.size(), 1u);
    EXPECT_TRUE(link->commands.empty());
}

TEST_F(MeshEngineTest, UndecodableAndOtherEventsIgnored) {
    startEngine();
    link->hear(QByteArray::fromHex("0301"));
    link->hear(QByteArray::fromHex("030108000161"));
    emit link->events(MeshLinkEvent{MeshLinkEventKind::bytesIn, std::nullopt});
    emit link->events(MeshLinkEvent{MeshLinkEventKind::linkUp, MeshPacketCodec::encode(relayable("up", 3))});
    emit link->events(MeshLinkEvent{MeshLinkEventKind::linkDown, std::nullopt});
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(link->commands.empty());
    EXPECT_EQ(engine->seenCount(), 0u);
}

TEST_F(MeshEngineTest, SeenSetForgetsOldestBeyond1000) {
    startEngine();
    for (int i = 0; i < 1001; ++i) link->hear(relayable(QString("id-%1").arg(i), 1));
    EXPECT_EQ(engine->seenCount(), MeshEngine::maxSeen);
    EXPECT_FALSE(engine->hasSeen("id-0"));
    EXPECT_TRUE(engine->hasSeen("id-1"));
    published.clear();
    link->hear(relayable("id-0", 2));
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(link->sentPackets().size(), 1u);
    // id-1 is now the oldest and went out to make room.
    EXPECT_FALSE(engine->hasSeen("id-1"));
}

TEST_F(MeshEngineTest, SendEnvelopeBuildsPacketAndPassesFailures) {
    startEngine();
    Envelope e;
    e.id = "m1";
    e.type = EnvelopeType::group;
    e.senderDeviceId = "dev";
    e.conversationId = "c";
    e.ciphertext = "sealed";
    runTask(engine->sendEnvelope(e, QString("me"), 4, QString("peer")));
    auto sent = link->sentPackets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, 2);
    EXPECT_EQ(sent[0].ttl, 4);
    EXPECT_EQ(sent[0].senderUserId, "me");
    EXPECT_EQ(sent[0].destUserId, "peer");
    EXPECT_EQ(sent[0].payload, "sealed");

    Envelope big = e;
    big.id = "big";
    big.ciphertext = QByteArray(70000, 'b');
    EXPECT_THROW(runTask(engine->sendEnvelope(big, std::nullopt, std::nullopt, std::nullopt)), ArgumentError);

    link->failures[MeshLinkCommandKind::send] = "write failed";
    Envelope f = e;
    f.id = "fails";
    EXPECT_THROW(runTask(engine->sendEnvelope(f, std::nullopt, std::nullopt, std::nullopt)), StateError);
    // A relay failure is swallowed.
    EXPECT_NO_THROW(link->hear(relayable("relay-fails", 5)));
    EXPECT_EQ(published.back().id, "relay-fails");
}

TEST_F(MeshEngineTest, RefusesPacketsNoReceiverCanJoin) {
    startEngine();
    Envelope e;
    e.id = "e";
    e.senderDeviceId = "d";
    // 10 header bytes + 2 length bytes around the payload: exactly 256 frames is still sent.
    const int header = MeshPacketCodec::encode(MeshPacketCodec::fromEnvelope(e, {}, {}, {})).size();
    e.ciphertext = QByteArray(BleFrameCodec::maxPacketSize - header, 'x');
    EXPECT_NO_THROW(runTask(engine->sendEnvelope(e, std::nullopt, std::nullopt, std::nullopt)));
    e.id = "e2";
    e.ciphertext.append('x');
    try {
        runTask(engine->sendEnvelope(e, std::nullopt, std::nullopt, std::nullopt));
        FAIL() << "no failure";
    } catch (const ArgumentError& err) {
        EXPECT_STREQ(err.what(), "packet too large for radio frames");
    }
    EXPECT_EQ(link->sentPackets().size(), 1u);
}

TEST_F(MeshEngineTest, ARelayIsHeldToTheSizeThatSendingIs) {
    startEngine();
    // Heard whole (unframed), too long for any receiver to join: published, not relayed.
    MeshPacket big = relayable("big", 8);
    big.payload = QByteArray(BleFrameCodec::maxPacketSize, 'x');
    link->hear(big);
    EXPECT_EQ(published.size(), 1u);
    EXPECT_TRUE(link->sentPackets().empty());
    MeshPacket fits = relayable("fits", 8);
    fits.payload = QByteArray(BleFrameCodec::maxPacketSize - 100, 'x');
    link->hear(fits);
    EXPECT_EQ(link->sentPackets().size(), 1u);
}

TEST_F(MeshEngineTest, OwnPacketWhoseIdTheHeaderChangesIsStillKnownWhenItComesBack) {
    startEngine();
    Envelope e;
    e.id = QString::fromUtf8("m\u0101-1");  // U+0101 travels as its low byte 0x01
    e.senderDeviceId = "me";
    runTask(engine->sendEnvelope(e, QString("u"), std::nullopt, std::nullopt));
    const QByteArray echo = *link->commands.back().bytes;
    ASSERT_EQ(MeshPacketCodec::decode(echo).id, QString::fromLatin1("m\x01-1"));
    link->commands.clear();
    link->hear(echo);
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(link->commands.empty());
}

TEST_F(MeshEngineTest, DisposeStopsClosesAndDisposesLink) {
    startEngine();
    runTask(engine->dispose());
    EXPECT_EQ(link->count(MeshLinkCommandKind::stopScan), 1);
    EXPECT_TRUE(link->disposed);
    EXPECT_FALSE(engine->isRunning());
}
