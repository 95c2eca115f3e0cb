#include "nearby/platform_gatt_link.h"
#include "velmor/test/memory_secret_store.h"
#include "nearby/nearby_verified_store.h"
#include "velmor/domain/text.h"
#include "velmor/mesh/ble_frame.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/mesh_packet.h"
#include "velmor/test/support.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

using namespace velmor;
using namespace velmor::test;

namespace {

// A host side that records calls and answers them when the test says so.
class ScriptedHost final : public Messenger {
public:
    struct Call {
        QString channel, method;
        QCborValue args;
        Reply reply;
    };
    void invokeMethod(const QString& channel, const QByteArray& call, Reply reply) override {
        const QCborMap m = QCborValue::fromCbor(call).toMap();
        Call c{channel, m.value(QStringLiteral("method")).toString(), m.value(QStringLiteral("args")), reply};
        calls.push_back(c);
        if (autoAnswer && (!failMethod || *failMethod != c.method)) reply(channel::encodeSuccess(true));
        else if (autoAnswer) reply(channel::encodeError(QStringLiteral("ble_start"), QStringLiteral("No Bluetooth adapter")));
        else pending.push_back(c);
    }
    void setMethodHandler(const QString&, MethodHandler) override {}
    void sendEvent(const QString&, const QByteArray&) override {}
    void setEventListener(const QString& channel, EventListener l) override { listeners[channel] = l; }

    void event(const QCborValue& v) {
        auto it = listeners.find(QString::fromLatin1(kBleMeshEventChannel));
        if (it != listeners.end() && it->second) it->second(v.toCbor());
    }
    QStringList methods(const QString& channel = QString::fromLatin1(kBleMeshMethodChannel)) const {
        QStringList out;
        for (const auto& c : calls)
            if (c.channel == channel) out << c.method;
        return out;
    }
    bool autoAnswer = true;
    std::optional<QString> failMethod;
    std::vector<Call> calls;
    std::deque<Call> pending;
    std::map<QString, EventListener> listeners;
};

struct LinkFixture : ::testing::Test {
    ScriptedHost host;
    std::vector<NearbyPeer> peers;
    // What the beacon-link callback was told, and how many link events had been raised by then.
    std::vector<std::tuple<QString, QString, std::size_t>> beaconLinks;
    PlatformGattMeshLinkLayer link{&host, [this](const NearbyPeer& p) { peers.push_back(p); },
                                   [this](const QString& linkId, const QString& userId) {
                                       beaconLinks.emplace_back(linkId, userId, events.size());
                                   }};
    std::vector<MeshLinkEvent> events;
    void SetUp() override {
        QObject::connect(&link, &MeshLinkLayer::events, [this](const MeshLinkEvent& e) { events.push_back(e); });
    }
    void start() { runTask(link.handle(MeshLinkCommand{MeshLinkCommandKind::startScan, std::nullopt})); }
    static QCborMap kind(const char* k) { return QCborMap{{QStringLiteral("kind"), QString::fromLatin1(k)}}; }
};

TEST_F(LinkFixture, StartListensOnceThenCallsStartAndReportsLinkUp) {
    start();
    start();
    EXPECT_EQ(host.methods(QString::fromLatin1(kBleMeshEventChannel)), QStringList{QStringLiteral("listen")});
    EXPECT_EQ(host.methods(), (QStringList{QStringLiteral("start"), QStringLiteral("start")}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, MeshLinkEventKind::linkUp);
    EXPECT_TRUE(link.isUp());
}

TEST_F(LinkFixture, StartErrorFailsTheCommandWithoutLinkUp) {
    host.failMethod = QStringLiteral("start");
    const auto error = thrownBy<PlatformChannelError>([&] { start(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("ble_start"));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(link.isUp());
}

TEST_F(LinkFixture, NoMessengerFailsLikeAMissingHandler) {
    PlatformGattMeshLinkLayer alone(nullptr);
    const auto error =
        thrownBy<PlatformChannelError>([&] { runTask(alone.handle(MeshLinkCommand{MeshLinkCommandKind::startScan, std::nullopt})); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("no_handler"));
}

TEST_F(LinkFixture, PacketFramesAreSentOneAfterAnotherAndNothingWhileDown) {
    const QByteArray packet(200, 'p');
    runTask(link.handle(MeshLinkCommand{MeshLinkCommandKind::send, packet}));  // down: no call, no failure
    EXPECT_TRUE(host.methods().isEmpty());
    start();
    host.autoAnswer = false;
    bool done = false;
    auto sendAll = [&]() -> QCoro::Task<void> {
        const MeshLinkCommand command{MeshLinkCommandKind::send, packet};
        auto handling = link.handle(command);
        co_await handling;
        done = true;
    };
    auto sending = sendAll();
    ASSERT_EQ(host.pending.size(), 1u);  // the second frame waits for the first answer
    host.pending.front().reply(channel::encodeSuccess(true));
    host.pending.pop_front();
    ASSERT_EQ(host.pending.size(), 1u);
    EXPECT_FALSE(done);
    host.pending.front().reply(channel::encodeSuccess(true));
    host.pending.pop_front();
    EXPECT_TRUE(done);
    const QList<QByteArray> frames = BleFrameCodec::chunk(packet);
    ASSERT_EQ(frames.size(), 2);
    QStringList sent;
    for (const auto& c : host.calls)
        if (c.method == QLatin1String("send")) sent << c.args.toMap().value(QStringLiteral("bytesB64")).toString();
    EXPECT_EQ(sent, (QStringList{encodeBase64(frames[0]), encodeBase64(frames[1])}));
}

TEST_F(LinkFixture, SendErrorStopsTheRemainingFrames) {
    start();
    host.failMethod = QStringLiteral("send");
    EXPECT_TRUE(thrownBy<PlatformChannelError>([&] { runTask(link.handle(MeshLinkCommand{MeshLinkCommandKind::send, QByteArray(400, 'x')})); }));
    EXPECT_EQ(host.methods().count(QStringLiteral("send")), 1);
}

TEST_F(LinkFixture, HostEventsAndHostileOnes) {
    start();
    events.clear();
    QCborMap peer = kind("peer");
    peer.insert(QStringLiteral("id"), QStringLiteral("AA:BB:CC:DD:EE:FF"));
    peer.insert(QStringLiteral("name"), QStringLiteral("   "));
    peer.insert(QStringLiteral("rssi"), -60);
    host.event(peer);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].displayName, QStringLiteral("AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ(peers[0].rssi, -60);
    EXPECT_FALSE(peers[0].hasAccountIdentity());

    // An unframed value is a whole packet; a framed packet arrives when complete.
    QCborMap bytes = kind("bytes");
    bytes.insert(QStringLiteral("bytesB64"), encodeBase64(QByteArray("short")));
    host.event(bytes);
    for (const QByteArray& frame : BleFrameCodec::chunk(QByteArray(300, 'z'))) {
        QCborMap b = kind("bytes");
        b.insert(QStringLiteral("bytesB64"), encodeBase64(frame));
        host.event(b);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, QByteArray("short"));
    EXPECT_EQ(events[1].bytes, QByteArray(300, 'z'));

    host.event(kind("linkDown"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, MeshLinkEventKind::linkDown);
    EXPECT_TRUE(link.isUp());  // only the application's own calls move the flag

    // Nothing of these changes anything.
    const std::vector<QCborValue> hostile = {
        QCborValue(QStringLiteral("peer")), QCborValue(QCborArray{1, 2}), QCborValue(kind("radar")),
        QCborValue(QCborMap{{QStringLiteral("kind"), 3}}), QCborValue(kind("bytes")),
        QCborValue(QCborMap{{QStringLiteral("kind"), QStringLiteral("bytes")}, {QStringLiteral("bytesB64"), QStringLiteral("***")}}),
        QCborValue(QCborMap{{QStringLiteral("kind"), QStringLiteral("bytes")}, {QStringLiteral("bytesB64"), 7}}),
        QCborValue(QCborMap{{QStringLiteral("kind"), QStringLiteral("peer")}, {QStringLiteral("id"), QString()}}),
        QCborValue(QCborMap{{QStringLiteral("kind"), QStringLiteral("peer")}, {QStringLiteral("id"), QStringLiteral("x")},
                            {QStringLiteral("rssi"), QStringLiteral("loud")}}),
        QCborValue(QCborMap{{QStringLiteral("kind"), QStringLiteral("peer")}, {QStringLiteral("id"), QStringLiteral("x")},
                            {QStringLiteral("rssi"), qint64(1) << 40}}),
    };
    for (const QCborValue& v : hostile) host.event(v);
    auto it = host.listeners.find(QString::fromLatin1(kBleMeshEventChannel));
    it->second(QByteArray("\xff\x00 not cbor", 11));
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(peers.size(), 1u);
}

// A beacon whose value the host says came through a link is noted with that link, before the
// packet goes on; other packets, and values that name no link, are only passed on.
TEST_F(LinkFixture, ABeaconIsNotedWithTheLinkItCameThrough) {
    start();
    events.clear();
    IdentityBeacon ben;
    ben.userId = QStringLiteral("u-ben");
    ben.deviceId = QStringLiteral("d-ben");
    ben.username = QStringLiteral("ben");
    ben.displayName = QStringLiteral("Ben");
    MeshPacket beaconPacket;
    beaconPacket.id = QStringLiteral("beacon-1");
    beaconPacket.ttl = 1;
    beaconPacket.kind = MeshPacketCodec::kindMeshControl;
    beaconPacket.payload = ben.encode();
    MeshPacket message = beaconPacket;
    message.id = QStringLiteral("m-1");
    message.kind = MeshPacketCodec::kindDirect;
    MeshPacket otherBeacon = beaconPacket;
    otherBeacon.id = QStringLiteral("beacon-2");
    const auto value = [&](const MeshPacket& packet, std::optional<QCborValue> linkId) {
        QCborMap b = kind("bytes");
        b.insert(QStringLiteral("bytesB64"), encodeBase64(MeshPacketCodec::encode(packet)));
        if (linkId) b.insert(QStringLiteral("id"), *linkId);
        host.event(b);
    };
    value(beaconPacket, QCborValue(QStringLiteral("AA:BB:CC:DD:EE:02")));
    value(message, QCborValue(QStringLiteral("AA:BB:CC:DD:EE:02")));
    value(otherBeacon, std::nullopt);
    value(otherBeacon, QCborValue(7));
    value(otherBeacon, QCborValue(QString()));
    ASSERT_EQ(events.size(), 5u);
    for (const MeshLinkEvent& e : events) EXPECT_EQ(e.kind, MeshLinkEventKind::bytesIn);
    ASSERT_EQ(beaconLinks.size(), 1u);
    EXPECT_EQ(std::get<0>(beaconLinks[0]), QStringLiteral("AA:BB:CC:DD:EE:02"));
    EXPECT_EQ(std::get<1>(beaconLinks[0]), QStringLiteral("u-ben"));
    EXPECT_EQ(std::get<2>(beaconLinks[0]), 0u);  // noted before the packet went on
}

TEST_F(LinkFixture, DisposeStopsIgnoringFailuresAndEndsEvents) {
    start();
    events.clear();
    host.failMethod = QStringLiteral("stop");
    runTask(link.dispose());
    EXPECT_EQ(host.methods().last(), QStringLiteral("stop"));
    EXPECT_EQ(host.methods(QString::fromLatin1(kBleMeshEventChannel)).last(), QStringLiteral("cancel"));
    host.event(kind("linkUp"));
    EXPECT_TRUE(events.empty());
}

TEST(NearbyVerifiedStoreTest, SortedEntriesKeyChangeForgetAndBadStoredSets) {
    MemorySecretStore secrets;
    NearbyVerifiedStore store(secrets, QStringLiteral("k"));
    const QString fa = NearbyVerifiedStore::fingerprintOf("key-a"), fb = NearbyVerifiedStore::fingerprintOf("key-b");
    runTask(store.markVerified(QStringLiteral("b"), fb));
    runTask(store.markVerified(QStringLiteral("a"), fa));
    runTask(store.markVerified(QString(), fa));
    runTask(store.markVerified(QStringLiteral("c"), QString()));
    const QString stored = runTask(secrets.read(QStringLiteral("k"))).value_or(QString());
    EXPECT_EQ(stored, QStringLiteral("[{\"u\":\"a\",\"f\":\"%1\"},{\"u\":\"b\",\"f\":\"%2\"}]").arg(fa, fb));
    EXPECT_TRUE(runTask(store.isVerified(QStringLiteral("a"), fa)));
    // Another key for the same person is not verified.
    EXPECT_FALSE(runTask(store.isVerified(QStringLiteral("a"), fb)));
    EXPECT_FALSE(runTask(store.isVerified(QString(), fa)));
    runTask(store.forget(QStringLiteral("a")));
    EXPECT_FALSE(runTask(store.isVerified(QStringLiteral("a"), fa)));
    EXPECT_TRUE(runTask(store.isVerified(QStringLiteral("b"), fb)));
    for (const char* bad : {"not json", "{}", "[\"b\"]", "[{\"u\":\"b\",\"f\":3}]", "[{\"u\":\"b\",\"f\":\"x\"}, 1]"}) {
        runTask(secrets.write(QStringLiteral("k"), QString::fromLatin1(bad)));
        EXPECT_FALSE(runTask(store.isVerified(QStringLiteral("b"), QStringLiteral("x")))) << bad;
    }
}

TEST(NearbyVerifiedStoreTest, ConcurrentMarksAreAllKept) {
    MemorySecretStore secrets;
    NearbyVerifiedStore store(secrets, QStringLiteral("k"));
    auto one = store.markVerified(QStringLiteral("u1"), QStringLiteral("f1"));
    auto two = store.markVerified(QStringLiteral("u2"), QStringLiteral("f2"));
    runTask(std::move(one));
    runTask(std::move(two));
    EXPECT_TRUE(runTask(store.isVerified(QStringLiteral("u1"), QStringLiteral("f1"))));
    EXPECT_TRUE(runTask(store.isVerified(QStringLiteral("u2"), QStringLiteral("f2"))));
}

}  // namespace
