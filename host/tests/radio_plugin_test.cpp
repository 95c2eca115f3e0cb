#include "ble_mesh_plugin.h"
#include "host_messenger.h"
#include "radio_plugins.h"
#include "simulated_air.h"
#include "velmor/test/support.h"

#include <QCborArray>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace velmor::radio {
namespace {

using namespace std::chrono_literals;

struct FakeLink final : RadioPeerLink {
    void write(const QByteArray& value) override { writes.push_back(value); }
    void close() override { ++closes; }
    std::vector<QByteArray> writes;
    int closes = 0;
};

// A radio whose events the test raises by hand.
struct FakeRadio {
    std::weak_ptr<RadioEvents> events;
    std::vector<std::pair<quint64, quint64>> connects;  // address, attempt
    std::vector<quint64> cancels;
    int starts = 0, stops = 0;
    std::function<void()> startFailure;
    bool shut = false;
};

class FakeBackend final : public RadioBackend {
public:
    explicit FakeBackend(FakeRadio& radio) : r(radio) {}
    void setEvents(std::weak_ptr<RadioEvents> e) override { r.events = e; }
    void startScan() override {
        ++r.starts;
        if (r.startFailure) r.startFailure();
    }
    void stopScan() override { ++r.stops; }
    void connect(quint64 address, quint64 attempt) override { r.connects.emplace_back(address, attempt); }
    void cancelConnect(quint64 attempt) override { r.cancels.push_back(attempt); }
    void shutdown() override { r.shut = true; }
    FakeRadio& r;
};

Advertisement ad(quint64 address, QString name = {}, int rssi = -60, bool mesh = true) {
    return Advertisement{address, std::move(name), rssi, mesh};
}

struct Fixture : ::testing::Test {
    host::HostMessenger messenger;
    FakeRadio radio;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<BleMeshPlugin> plugin;
    std::vector<QCborMap> events;

    void SetUp() override { make(); }
    void make(RadioLimits limits = {}) {
        plugin = std::make_unique<BleMeshPlugin>(messenger, std::make_unique<FakeBackend>(radio), clock, limits);
        messenger.setEventListener(QString::fromLatin1(kEventChannel),
                                   [this](const QByteArray& e) { events.push_back(QCborValue::fromCbor(e).toMap()); });
    }
    QCborMap call(const char* method, const QCborValue& args = {}, const char* ch = kMethodChannel) {
        QCborMap out;
        messenger.invokeMethod(QString::fromLatin1(ch), channel::encodeCall(QString::fromLatin1(method), args),
                               [&](const QByteArray& r) { out = QCborValue::fromCbor(r).toMap(); });
        return out;
    }
    void listen() { ASSERT_TRUE(call("listen", {}, kEventChannel).contains(QStringLiteral("ok"))); }
    void drain() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    std::shared_ptr<RadioEvents> ev() { return radio.events.lock(); }
    QStringList kinds() const {
        QStringList out;
        for (const auto& e : events) out << e.value(QStringLiteral("kind")).toString();
        return out;
    }
    static QString code(const QCborMap& reply) { return reply.value(QStringLiteral("code")).toString(); }
    static QString message(const QCborMap& reply) { return reply.value(QStringLiteral("message")).toString(); }
    // Connects address `a` through a sighting and a successful attempt.
    std::shared_ptr<FakeLink> connectPeer(quint64 a) {
        const std::size_t before = radio.connects.size();
        ev()->advertisement(ad(a));
        drain();
        if (radio.connects.size() != before + 1) return nullptr;
        auto link = std::make_shared<FakeLink>();
        ev()->connectFinished(a, radio.connects.back().second, link);
        drain();
        return link;
    }
};

TEST_F(Fixture, MethodRepliesAndArgumentChecks) {
    EXPECT_TRUE(call("isSupported").value(QStringLiteral("ok")).toBool());
    for (const QCborValue& bad : {QCborValue(QCborArray{QStringLiteral("x")}), QCborValue(QCborMap{{QStringLiteral("bytesB64"), 5}}),
                                  QCborValue()}) {
        const QCborMap r = call("send", bad);
        EXPECT_EQ(code(r), QStringLiteral("bad_args"));
        EXPECT_EQ(message(r), QStringLiteral("bytesB64 required"));
    }
    // No peer connected: success, nothing written.
    EXPECT_TRUE(call("send", QCborMap{{QStringLiteral("bytesB64"), QStringLiteral("AAEC")}}).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(code(call("frobnicate")), QStringLiteral("not_implemented"));
}

TEST_F(Fixture, StartWhileScanningReportsDownThenUpAndStartFailuresAreBleStart) {
    listen();
    ASSERT_TRUE(call("start").value(QStringLiteral("ok")).toBool());
    events.clear();
    ASSERT_TRUE(call("start").value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(kinds(), (QStringList{QStringLiteral("linkDown"), QStringLiteral("linkUp")}));

    radio.startFailure = [] { throw RadioStartError(QStringLiteral("No Bluetooth adapter")); };
    QCborMap r = call("start");
    EXPECT_EQ(code(r), QStringLiteral("ble_start"));
    EXPECT_EQ(message(r), QStringLiteral("No Bluetooth adapter"));
    radio.startFailure = [] { throw std::runtime_error("x"); };
    r = call("start");
    EXPECT_EQ(code(r), QStringLiteral("ble_start"));
    EXPECT_EQ(message(r), QStringLiteral("BLE start failed"));
    // The clean-up "stop" resets the half-started radio.
    EXPECT_TRUE(call("stop").value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(plugin->isRunning());
}

TEST_F(Fixture, EventsWithoutListenerAreLostAndOnlyLaterOnesArrive) {
    call("start");
    ev()->advertisement(ad(0x1));
    drain();
    EXPECT_TRUE(events.empty());
    listen();
    ev()->advertisement(ad(0x2));
    drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value(QStringLiteral("id")).toString(), QStringLiteral("00:00:00:00:00:02"));
    call("cancel", {}, kEventChannel);
    call("stop");
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Fixture, SightingNamesAndFilter) {
    listen();
    call("start");
    events.clear();
    ev()->advertisement(ad(0x123456789ABCULL, {}, -70));
    ev()->advertisement(ad(0x0A0B0C0D0E0FULL, QStringLiteral("Ana’s phone"), -42));
    ev()->advertisement(ad(0x777, QStringLiteral("other service"), -40, false));
    drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value(QStringLiteral("id")).toString(), QStringLiteral("12:34:56:78:9A:BC"));
    EXPECT_EQ(events[0].value(QStringLiteral("name")).toString(), QStringLiteral("Velmor 9A:BC"));
    EXPECT_EQ(events[0].value(QStringLiteral("rssi")).toInteger(), -70);
    EXPECT_EQ(events[1].value(QStringLiteral("name")).toString(), QStringLiteral("Ana’s phone"));
    EXPECT_EQ(radio.connects.size(), 2u);
}

TEST_F(Fixture, EventsFromOtherThreadsArriveOnTheUiThreadInOrder) {
    listen();
    call("start");
    events.clear();
    QThread* ui = QThread::currentThread();
    QThread* seenOn = nullptr;
    messenger.setEventListener(QString::fromLatin1(kEventChannel), [&](const QByteArray& e) {
        seenOn = QThread::currentThread();
        events.push_back(QCborValue::fromCbor(e).toMap());
    });
    auto events_ = ev();
    std::thread pool([events_] {
        for (int i = 0; i < 50; ++i) {
            events_->advertisement(ad(0x100 + i));
            events_->valueReceived(0x100 + i, QByteArray(1, static_cast<char>(i)));
        }
    });
    pool.join();
    EXPECT_TRUE(events.empty());  // nothing delivered on the pool thread
    drain();
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(seenOn, ui);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(events[2 * i].value(QStringLiteral("id")).toString(), formatAddress(0x100 + i));
        EXPECT_EQ(base64Decode(events[2 * i + 1].value(QStringLiteral("bytesB64")).toString()),
                  QByteArray(1, static_cast<char>(i)));
        EXPECT_EQ(events[2 * i + 1].value(QStringLiteral("id")).toString(), formatAddress(0x100 + i));
    }
}

TEST_F(Fixture, SightingsAreRateLimitedPerAddressAndConnectOnce) {
    listen();
    call("start");
    events.clear();
    for (int i = 0; i < 10; ++i) ev()->advertisement(ad(0xAB));
    ev()->advertisement(ad(0xCD));
    drain();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(radio.connects.size(), 2u);
    clock->advance(1000ms);
    ev()->advertisement(ad(0xAB));
    drain();
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(radio.connects.size(), 2u);  // still connecting: no second attempt
}

TEST_F(Fixture, SendWritesToConnectedPeersAndALostLinkIsDroppedAndReconnected) {
    listen();
    call("start");
    auto a = connectPeer(0xA1);
    auto b = connectPeer(0xB2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(plugin->connectedCount(), 2u);
    call("send", QCborMap{{QStringLiteral("bytesB64"), QStringLiteral("AAEC")}});
    ASSERT_EQ(a->writes.size(), 1u);
    EXPECT_EQ(a->writes[0], QByteArray::fromHex("000102"));
    EXPECT_EQ(b->writes.size(), 1u);
    call("send", QCborMap{{QStringLiteral("bytesB64"), QString()}});
    EXPECT_EQ(a->writes.size(), 1u);

    ev()->linkLost(0xA1, a.get());
    drain();
    EXPECT_EQ(plugin->connectedCount(), 1u);
    EXPECT_EQ(a->closes, 1);
    call("send", QCborMap{{QStringLiteral("bytesB64"), QStringLiteral("AAEC")}});
    EXPECT_EQ(a->writes.size(), 1u);  // the lost peer gets nothing
    EXPECT_EQ(b->writes.size(), 2u);
    // The next sighting connects it again, without waiting for the sighting interval.
    auto again = connectPeer(0xA1);
    ASSERT_TRUE(again);
    EXPECT_EQ(plugin->connectedCount(), 2u);
    // A loss reported for a link that is no longer the stored one changes nothing.
    ev()->linkLost(0xA1, a.get());
    drain();
    EXPECT_EQ(plugin->connectedCount(), 2u);
}

TEST_F(Fixture, StopDuringAttemptAndStaleAttemptsStoreNothing) {
    listen();
    call("start");
    ev()->advertisement(ad(0xA1));
    drain();
    ASSERT_EQ(radio.connects.size(), 1u);
    const quint64 oldAttempt = radio.connects[0].second;
    call("stop");
    call("start");
    ev()->advertisement(ad(0xA1));
    drain();
    ASSERT_EQ(radio.connects.size(), 2u);
    const quint64 newAttempt = radio.connects[1].second;
    // The old scan's attempt ends late: it must not take the newer attempt's place.
    auto late = std::make_shared<FakeLink>();
    ev()->connectFinished(0xA1, oldAttempt, late);
    drain();
    EXPECT_EQ(late->closes, 1);
    EXPECT_EQ(plugin->connectedCount(), 0u);
    EXPECT_EQ(plugin->connectingCount(), 1u);
    auto fresh = std::make_shared<FakeLink>();
    ev()->connectFinished(0xA1, newAttempt, fresh);
    drain();
    EXPECT_EQ(plugin->connectedCount(), 1u);
    EXPECT_EQ(fresh->closes, 0);
    call("stop");
    EXPECT_EQ(plugin->connectedCount(), 0u);
    EXPECT_EQ(fresh->closes, 1);
    // A sighting after stop is ignored.
    events.clear();
    ev()->advertisement(ad(0xA2));
    drain();
    EXPECT_TRUE(events.empty());
}

TEST_F(Fixture, ConnectsTimeOutAndAttemptsAndPeersAreCapped) {
    plugin.reset();
    make(RadioLimits{2, 3, 10000ms, 1000ms, 512});
    listen();
    call("start");
    for (quint64 a = 1; a <= 5; ++a) ev()->advertisement(ad(a));
    drain();
    EXPECT_EQ(radio.connects.size(), 2u);
    EXPECT_EQ(plugin->connectingCount(), 2u);
    clock->advance(10000ms);
    EXPECT_EQ(plugin->connectingCount(), 0u);
    EXPECT_EQ(radio.cancels.size(), 2u);
    auto late = std::make_shared<FakeLink>();
    ev()->connectFinished(radio.connects[0].first, radio.connects[0].second, late);
    drain();
    EXPECT_EQ(late->closes, 1);
    EXPECT_EQ(plugin->connectedCount(), 0u);
    // Peers are capped at three.
    for (quint64 a = 10; a < 16; ++a) connectPeer(a);
    EXPECT_EQ(plugin->connectedCount(), 3u);
}

TEST_F(Fixture, ShutdownWhileScanningSendsNothingAndRemovesTheHandlers) {
    listen();
    call("start");
    auto a = connectPeer(0xA1);
    events.clear();
    auto events_ = ev();
    events_->advertisement(ad(0xB2));  // queued, never delivered
    events_->valueReceived(0xA1, QByteArray("x"));
    plugin->shutdown();
    drain();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(a->closes, 1);
    EXPECT_TRUE(radio.shut);
    EXPECT_FALSE(messenger.hasMethodHandler(QString::fromLatin1(kMethodChannel)));
    EXPECT_EQ(code(call("start")), QStringLiteral("no_handler"));
    // Late backend reports after the shutdown are dropped, and a late link is released.
    auto late = std::make_shared<FakeLink>();
    events_->connectFinished(0xC3, 99, late);
    drain();
    EXPECT_EQ(late->closes, 1);
    EXPECT_TRUE(events.empty());
}

TEST(RadioBase64, DecodeSkipsForeignCharactersAndStopsAtPadding) {
    EXPECT_EQ(base64Decode(QStringLiteral("aGVs\nbG8=")), QByteArray("hello"));
    EXPECT_EQ(base64Decode(QStringLiteral("aGk=aGVsbG8=")), QByteArray("hi"));
    EXPECT_EQ(base64Encode(QByteArray("hello")), QStringLiteral("aGVsbG8="));
    EXPECT_EQ(base64Encode(QByteArray("hi!")), QStringLiteral("aGkh"));
    const QByteArray all = [] {
        QByteArray b;
        for (int i = 0; i < 256; ++i) b.append(static_cast<char>(i));
        return b;
    }();
    EXPECT_EQ(base64Encode(all), QString::fromLatin1(all.toBase64()));
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

// The program's own registration: the radio plugin over QtBluetooth. This machine has no adapter,
// so "start" answers "ble_start" cleanly.
TEST(RadioRegistration, ProgramRegistersTheRadioAndStartWithoutAdapterIsBleStart) {
    qunsetenv("VELMOR_RADIO");
    host::HostMessenger messenger;
    host::PluginRegistry registry;
    registry.registerAll(messenger, host::radioPluginFactories());
    ASSERT_EQ(registry.size(), 1u);
    ASSERT_TRUE(messenger.hasMethodHandler(QString::fromLatin1(kMethodChannel)));
    std::vector<QString> kinds;
    messenger.setEventListener(QString::fromLatin1(kEventChannel), [&](const QByteArray& e) {
        kinds.push_back(QCborValue::fromCbor(e).toMap().value(QStringLiteral("kind")).toString());
    });
    QCborMap reply;
    auto ask = [&](const char* ch, const char* method) {
        messenger.invokeMethod(QString::fromLatin1(ch), channel::encodeCall(QString::fromLatin1(method)),
                               [&](const QByteArray& r) { reply = QCborValue::fromCbor(r).toMap(); });
    };
    ask(kEventChannel, "listen");
    ask(kMethodChannel, "isSupported");
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool());
    ask(kMethodChannel, "start");
    EXPECT_EQ(reply.value(QStringLiteral("code")).toString(), QStringLiteral("ble_start"));
    EXPECT_FALSE(reply.value(QStringLiteral("message")).toString().isEmpty());
    ask(kMethodChannel, "stop");
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool());
    registry.shutdownAll();
    EXPECT_FALSE(messenger.hasMethodHandler(QString::fromLatin1(kMethodChannel)));
    EXPECT_EQ(currentBleMeshPlugin(), nullptr);
}

// Two plugins, each with its own messenger, on one simulated air: they find and connect to each
// other, and a frame sent by one arrives at the other.
TEST(SimulatedAir, TwoRadiosFindEachOtherAndCarryFrames) {
    QTemporaryDir dir;
    SimulatedAirBroker broker;
    broker.setAdvertisingInterval(50);
    ASSERT_TRUE(broker.listen(dir.filePath(QStringLiteral("air"))));
    struct Side {
        host::HostMessenger messenger;
        std::unique_ptr<BleMeshPlugin> plugin;
        std::vector<QCborMap> events;
    };
    Side a, b;
    for (Side* s : {&a, &b}) {
        s->plugin = std::make_unique<BleMeshPlugin>(
            s->messenger, std::make_unique<SimulatedRadioBackend>(broker.serverName()));
        s->messenger.setEventListener(QString::fromLatin1(kEventChannel), [s](const QByteArray& e) {
            s->events.push_back(QCborValue::fromCbor(e).toMap());
        });
        s->messenger.invokeMethod(QString::fromLatin1(kEventChannel), channel::encodeCall(QStringLiteral("listen")), {});
        QCborMap reply;
        s->messenger.invokeMethod(QString::fromLatin1(kMethodChannel), channel::encodeCall(QStringLiteral("start")),
                                  [&](const QByteArray& r) { reply = QCborValue::fromCbor(r).toMap(); });
        ASSERT_TRUE(reply.value(QStringLiteral("ok")).toBool());
    }
    ASSERT_TRUE(test::spinUntil([&] { return a.plugin->connectedCount() == 1 && b.plugin->connectedCount() == 1; }));
    const auto hasPeer = [](const Side& s) {
        return std::any_of(s.events.begin(), s.events.end(),
                           [](const QCborMap& e) { return e.value(QStringLiteral("kind")).toString() == QLatin1String("peer"); });
    };
    EXPECT_TRUE(hasPeer(a) && hasPeer(b));
    QString aSeenByB;  // b sees nobody but a
    for (const auto& e : b.events)
        if (e.value(QStringLiteral("kind")).toString() == QLatin1String("peer")) aSeenByB = e.value(QStringLiteral("id")).toString();
    b.events.clear();
    a.messenger.invokeMethod(QString::fromLatin1(kMethodChannel),
                             channel::encodeCall(QStringLiteral("send"), QCborMap{{QStringLiteral("bytesB64"), QStringLiteral("VkwBAg==")}}), {});
    const auto bytesAt = [](const Side& s) {
        for (const auto& e : s.events)
            if (e.value(QStringLiteral("kind")).toString() == QLatin1String("bytes")) return e.value(QStringLiteral("bytesB64")).toString();
        return QString();
    };
    ASSERT_TRUE(test::spinUntil([&] { return !bytesAt(b).isEmpty(); }));
    EXPECT_EQ(bytesAt(b), QStringLiteral("VkwBAg=="));
    // The received value names the link it came through: the address b's scanner sighted for a.
    const QString bytesLink = [&] {
        for (const auto& e : b.events)
            if (e.value(QStringLiteral("kind")).toString() == QLatin1String("bytes")) return e.value(QStringLiteral("id")).toString();
        return QString();
    }();
    EXPECT_FALSE(aSeenByB.isEmpty());
    EXPECT_EQ(bytesLink, aSeenByB);
    // A radio that stops is lost to its peer, which connects again once it is back.
    b.messenger.invokeMethod(QString::fromLatin1(kMethodChannel), channel::encodeCall(QStringLiteral("stop")), {});
    ASSERT_TRUE(test::spinUntil([&] { return a.plugin->connectedCount() == 0; }));
    b.messenger.invokeMethod(QString::fromLatin1(kMethodChannel), channel::encodeCall(QStringLiteral("start")), {});
    ASSERT_TRUE(test::spinUntil([&] { return a.plugin->connectedCount() == 1 && b.plugin->connectedCount() == 1; }));
}

// The broker's side of the simulated air, played by the test: it sees every message of one device
// and answers as it likes.
struct ScriptedAir {
    QLocalServer server;
    QPointer<QLocalSocket> device;
    QByteArray buffer;
    std::vector<QCborMap> received;

    explicit ScriptedAir(const QString& name) {
        QLocalServer::removeServer(name);
        server.listen(name);
        QObject::connect(&server, &QLocalServer::newConnection, [this] {
            device = server.nextPendingConnection();
            QObject::connect(device, &QLocalSocket::readyRead, [this] {
                buffer += device->readAll();
                bool broken = false;
                while (auto m = takeFrame(buffer, broken)) received.push_back(*m);
            });
        });
    }
    void send(const QCborMap& m) {
        device->write(frameMessage(m));
        device->flush();
    }
    // The next message of `type` not taken yet.
    std::optional<QCborMap> take(const char* type) {
        std::optional<QCborMap> found;
        test::spinUntil([&] {
            for (auto it = received.begin(); it != received.end(); ++it) {
                if (it->value(QStringLiteral("t")).toString() != QLatin1String(type)) continue;
                found = *it;
                received.erase(it);
                return true;
            }
            return false;
        });
        return found;
    }
    bool has(const char* type) const {
        return std::any_of(received.begin(), received.end(),
                           [&](const QCborMap& m) { return m.value(QStringLiteral("t")).toString() == QLatin1String(type); });
    }
};

QCborMap airMessage(const char* type, std::initializer_list<std::pair<const char*, QCborValue>> fields) {
    QCborMap m;
    m.insert(QStringLiteral("t"), QString::fromLatin1(type));
    for (const auto& [key, value] : fields) m.insert(QString::fromLatin1(key), value);
    return m;
}

// A simulated peer counts as connected only once the write that turns its notifications on has
// succeeded; a refused write is a failed connect, tried again at the next advertisement.
TEST(SimulatedAir, APeerIsConnectedOnlyOnceItsNotificationsAreOn) {
    QTemporaryDir dir;
    ScriptedAir air(dir.filePath(QStringLiteral("air")));
    host::HostMessenger messenger;
    auto clock = std::make_shared<ManualClock>();
    BleMeshPlugin plugin(messenger, std::make_unique<SimulatedRadioBackend>(air.server.fullServerName()), clock);
    QCborMap reply;
    messenger.invokeMethod(QString::fromLatin1(kMethodChannel), channel::encodeCall(QStringLiteral("start")),
                           [&](const QByteArray& r) { reply = QCborValue::fromCbor(r).toMap(); });
    ASSERT_TRUE(reply.value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(air.take("hello"));
    ASSERT_TRUE(air.take("scan"));

    const qint64 peer = 0x02005E000009;
    const auto connectOnce = [&](bool subscribed) -> bool {
        air.send(airMessage("adv", {{"addr", peer}, {"name", QStringLiteral("Ben")}, {"rssi", -50}}));
        const std::optional<QCborMap> connect = air.take("connect");
        if (!connect || connect->value(QStringLiteral("to")).toInteger() != peer) return false;
        const QCborValue attempt = connect->value(QStringLiteral("attempt"));
        air.send(airMessage("connected", {{"to", peer}, {"attempt", attempt}, {"ok", true}}));
        const std::optional<QCborMap> subscribe = air.take("subscribe");
        if (!subscribe || subscribe->value(QStringLiteral("to")).toInteger() != peer) return false;
        // Connected, but the descriptor write has not been answered: not a peer yet.
        if (plugin.connectedCount() != 0 || plugin.connectingCount() != 1) return false;
        air.send(airMessage("subscribed", {{"to", peer}, {"attempt", attempt}, {"ok", subscribed}}));
        return true;
    };

    ASSERT_TRUE(connectOnce(false));
    ASSERT_TRUE(test::spinUntil([&] { return plugin.connectingCount() == 0; }));
    EXPECT_EQ(plugin.connectedCount(), 0u);
    const std::optional<QCborMap> released = air.take("disconnect");
    ASSERT_TRUE(released);
    EXPECT_EQ(released->value(QStringLiteral("to")).toInteger(), peer);

    clock->advance(2s);  // past the sighting interval
    ASSERT_TRUE(connectOnce(true));
    ASSERT_TRUE(test::spinUntil([&] { return plugin.connectedCount() == 1; }));
    EXPECT_EQ(plugin.connectingCount(), 0u);
    EXPECT_FALSE(air.has("disconnect"));
    plugin.shutdown();
}

}  // namespace
}  // namespace velmor::radio
