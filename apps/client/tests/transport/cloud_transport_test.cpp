#include "transport/cloud_transport.h"
#include "transport_recorder.h"
#include "transport/control_frames.h"

#include "local_ws_server.h"
#include "velmor/test/memory_secret_store.h"
#include "network/api_client.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

Session testSession() {
    return Session{QStringLiteral("u-ann"), QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("d-ann"),
                   QStringLiteral("tok-123"), false};
}

using test::Recorder;

template <typename E>
QString failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.messageText();
    }
    ADD_FAILURE() << "expected a failure";
    return {};
}

class CloudTransportTest : public ::testing::Test {
protected:
    MemorySecretStore secrets;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    LocalWsServer server;
    std::unique_ptr<ApiClient> api = std::make_unique<ApiClient>(secrets, server.baseUrl(), QStringList{});
    int opens = 0;

    CloudTransportOptions options() {
        CloudTransportOptions o;
        o.clock = clock;
        o.connect = [this](const QUrl& url, const CloudSocketHeaders& headers, const std::optional<TlsPinSet>& pins) {
            ++opens;
            return connectCloudSocket(url, headers, pins);
        };
        return o;
    }
    std::unique_ptr<CloudTransport> transport(ApiClient* over = nullptr) {
        return std::make_unique<CloudTransport>(over ? *over : *api, testSession(), options());
    }
};

TEST(CloudReconnectDelay, DoublesFromHalfASecondAndStaysAtThirty) {
    const std::vector<std::pair<int, std::chrono::milliseconds>> table = {
        {-3, 500ms}, {0, 500ms}, {1, 1000ms}, {2, 2000ms}, {3, 4000ms}, {4, 8000ms},
        {5, 16000ms}, {6, 30000ms}, {7, 30000ms}, {1000, 30000ms}};
    for (const auto& [attempt, delay] : table) EXPECT_EQ(cloudReconnectDelay(attempt), delay) << attempt;
}

TEST(ControlFrames, CompactWithTheirKeysInOrder) {
    EXPECT_EQ(toJsonBytes(typingFrame("c-1")), R"({"type":"typing","conversation_id":"c-1"})");
    EXPECT_EQ(toJsonBytes(receiptFrame("c-1", "m-9")),
              R"({"type":"receipt","conversation_id":"c-1","message_id":"m-9","status":"read"})");
}

TEST_F(CloudTransportTest, SendNeedsAStartedTransportAndAConversation) {
    auto t = transport();
    OutgoingEnvelope out{Envelope{QStringLiteral("e-1"), EnvelopeType::dm, QStringLiteral("d-ann"), {}, {},
                                  std::nullopt, QByteArray("x"), {}, QDateTime::currentDateTimeUtc()}};
    EXPECT_EQ(failureOf<StateError>([&] { runTask(t->send(out)); }), QStringLiteral("CloudTransport not started"));
    EXPECT_EQ(opens, 0);

    runTask(t->start());
    ASSERT_TRUE(t->socketConnected());
    EXPECT_EQ(failureOf<ArgumentError>([&] { runTask(t->send(out)); }),
              QStringLiteral("conversationId required for cloud send"));

    runTask(t->stop());
    out.envelope.conversationId = QStringLiteral("c-1");
    EXPECT_EQ(failureOf<StateError>([&] { runTask(t->send(out)); }), QStringLiteral("CloudTransport not started"));
}

TEST_F(CloudTransportTest, OpensWithTheBearerTokenAndClosesAtStop) {
    auto t = transport();
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    EXPECT_TRUE(t->isStarted());
    EXPECT_TRUE(t->socketConnected());
    EXPECT_EQ(r.connected, QList<bool>{true});
    ASSERT_TRUE(spinUntil([&] { return server.clients.size() == 1; }));
    EXPECT_EQ(server.clients[0].authorization, QByteArray("Bearer tok-123"));
    EXPECT_EQ(server.clients[0].path, QStringLiteral("/v1/ws"));

    runTask(t->start());  // already started: nothing
    EXPECT_EQ(opens, 1);

    runTask(t->stop());
    EXPECT_FALSE(t->isStarted());
    EXPECT_FALSE(t->socketConnected());
    EXPECT_EQ(r.connected, (QList<bool>{true, false}));
    EXPECT_TRUE(spinUntil([&] {
        return !server.clients[0].socket || server.clients[0].socket->state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_EQ(clock->pendingTimers(), 0u);

    runTask(t->start());  // a stopped transport stays stopped
    EXPECT_FALSE(t->isStarted());
    EXPECT_EQ(opens, 1);
}

TEST_F(CloudTransportTest, FramesOutsideTheProtocolAreDropped) {
    auto t = transport();
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    ASSERT_TRUE(spinUntil([&] { return server.last() != nullptr; }));

    const OrderedJson good = OrderedJson::parse(
        R"({"type":"envelope","id":"e-1","ciphertext":"AQID","envelope_type":"dm","sender_device_id":"d-bob",)"
        R"("conversation_id":"c-1","created_at_unix_ms":1700000000123})");
    auto with = [&](const char* key, OrderedJson value) {
        OrderedJson f = good;
        f[key] = std::move(value);
        return QString::fromUtf8(toJsonBytes(f));
    };
    auto without = [&](const char* key) {
        OrderedJson f = good;
        f.erase(key);
        return QString::fromUtf8(toJsonBytes(f));
    };

    const QStringList dropped = {
        QStringLiteral("not json"),
        QStringLiteral("[1,2]"),
        QStringLiteral("\"envelope\""),
        QStringLiteral("{}"),
        QStringLiteral(R"({"type":5})"),
        QStringLiteral(R"({"type":"presence","conversation_id":"c-1"})"),
        QStringLiteral(R"({"type":"Typing","conversation_id":"c-1","user_id":"u"})"),
        without("id"),
        without("ciphertext"),
        without("sender_device_id"),
        without("conversation_id"),
        without("created_at_unix_ms"),
        with("id", 7),
        with("ciphertext", OrderedJson::array()),
        with("sender_device_id", nullptr),
        with("conversation_id", 12),
        with("envelope_type", 1),
        with("created_at_unix_ms", "1700000000123"),
        with("created_at_unix_ms", 1700000000123.5),
        with("created_at_unix_ms", true),
        QString::fromUtf8(toJsonBytes(good)).replace("1700000000123", "99999999999999999999"),
        with("ciphertext", "AQI*"),
        with("ciphertext", "AQ=D"),
        with("ciphertext", "-_8="),
        with("ciphertext", "AQ ID"),
    };
    for (const QString& frame : dropped) server.last()->sendTextMessage(frame);
    server.last()->sendBinaryMessage(toJsonBytes(good));

    // What must come through, sent after all of the above on the same socket.
    server.last()->sendTextMessage(with("envelope_type", "group"));
    server.last()->sendTextMessage(with("envelope_type", "channel"));
    server.last()->sendTextMessage(without("envelope_type"));
    const QString typing = QStringLiteral(R"({"type":"typing","conversation_id":"c-1","user_id":"u-bob","x":[1]})");
    const QString receipt = QStringLiteral(R"({"type":"receipt"})");
    server.last()->sendTextMessage(typing);
    server.last()->sendTextMessage(receipt);
    ASSERT_TRUE(spinUntil([&] { return r.controls.size() == 2; }));

    ASSERT_EQ(r.envelopes.size(), 3);
    const QList<EnvelopeType> types = {EnvelopeType::group, EnvelopeType::dm, EnvelopeType::dm};
    for (int i = 0; i < 3; ++i) {
        const IncomingEnvelope& in = r.envelopes[i];
        EXPECT_EQ(in.transport, TransportKind::cloud);
        EXPECT_EQ(in.envelope.type, types[i]) << i;
        EXPECT_EQ(in.envelope.id, QStringLiteral("e-1"));
        EXPECT_EQ(in.envelope.ciphertext, QByteArray("\x01\x02\x03"));
        EXPECT_EQ(in.envelope.senderDeviceId, QStringLiteral("d-bob"));
        EXPECT_EQ(in.envelope.conversationId, QStringLiteral("c-1"));
        EXPECT_EQ(in.envelope.createdAt, QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
        EXPECT_EQ(in.envelope.senderUserId, std::nullopt);
        EXPECT_TRUE(in.envelope.recipientUserIds.isEmpty());
        EXPECT_EQ(in.envelope.ttl, std::nullopt);
    }
    EXPECT_EQ(r.controls[0], OrderedJson::parse(typing.toStdString()));
    EXPECT_EQ(r.controls[1], OrderedJson::parse(receipt.toStdString()));
    EXPECT_TRUE(t->socketConnected());
    EXPECT_EQ(r.connected, QList<bool>{true});
}

// An envelope frame padded to `size` bytes of JSON text.
QString envelopeFrameOfSize(qint64 size) {
    OrderedJson f = OrderedJson::parse(
        R"({"type":"envelope","id":"e-big","ciphertext":"AQID","sender_device_id":"d-bob",)"
        R"("conversation_id":"c-1","created_at_unix_ms":1700000000123,"pad":""})");
    const qint64 base = toJsonBytes(f).size();
    f["pad"] = std::string(static_cast<std::size_t>(size - base), 'p');
    return QString::fromUtf8(toJsonBytes(f));
}

TEST_F(CloudTransportTest, MessagesOverTheCapCloseTheSocket) {
    auto t = transport();
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    ASSERT_TRUE(spinUntil([&] { return server.last() != nullptr; }));

    // At the cap: an envelope like any other.
    server.last()->sendTextMessage(envelopeFrameOfSize(kMaxCloudMessageBytes));
    ASSERT_TRUE(spinUntil([&] { return r.envelopes.size() == 1; }));

    // One byte more, in one frame or in several: dropped with the socket, which is then reopened
    // after the next delay of the backoff (the refused connection counted as a failure).
    int attempt = 0;
    for (bool fragmented : {false, true}) {
        QWebSocket* peer = server.last();
        const int clients = server.clients.size();
        peer->setOutgoingFrameSize(fragmented ? 512 * 1024 : 8 * 1024 * 1024);
        peer->sendTextMessage(envelopeFrameOfSize(kMaxCloudMessageBytes + 1));
        ASSERT_TRUE(spinUntil([&] { return !t->socketConnected(); })) << fragmented;
        EXPECT_EQ(r.envelopes.size(), 1);
        clock->advance(cloudReconnectDelay(attempt++));
        ASSERT_TRUE(spinUntil([&] { return t->socketConnected() && server.clients.size() == clients + 1; }));
    }
    EXPECT_EQ(r.envelopes.size(), 1);
    EXPECT_EQ(r.connected, (QList<bool>{true, false, true, false, true}));
}

TEST_F(CloudTransportTest, EnvelopeDatesOutsideTheirWindowAreDropped) {
    auto t = transport();
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    ASSERT_TRUE(spinUntil([&] { return server.last() != nullptr; }));

    const qint64 now = clock->now().toMSecsSinceEpoch();
    const qint64 day = 24LL * 60 * 60 * 1000;
    const qint64 earliest = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const struct {
        qint64 createdMs;
        bool kept;
    } table[] = {
        {std::numeric_limits<qint64>::max(), false},
        {-std::numeric_limits<qint64>::max(), false},
        {std::numeric_limits<qint64>::min(), false},
        {0, false},
        {-1, false},
        {earliest - 1, false},
        {earliest, true},
        {now, true},
        {now + day + 1, false},
        {now + day, true},
    };
    QStringList kept;
    for (const auto& row : table) {
        OrderedJson f = OrderedJson::parse(R"({"type":"envelope","ciphertext":"AQID","sender_device_id":"d-bob",)"
                                           R"("conversation_id":"c-1"})");
        const QString id = QStringLiteral("e-%1").arg(row.createdMs);
        f["id"] = id.toStdString();
        f["created_at_unix_ms"] = row.createdMs;
        server.last()->sendTextMessage(QString::fromUtf8(toJsonBytes(f)));
        if (row.kept) kept.append(id);
    }
    // Frames are read in order: once the last of the table is in, every one of them was judged.
    ASSERT_TRUE(spinUntil([&] { return r.envelopes.size() == kept.size(); }));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    // The window follows the injected clock: two days on, what was too far ahead is not.
    clock->set(clock->now().addDays(2));
    server.last()->sendTextMessage(QString::fromUtf8(toJsonBytes(OrderedJson::parse(
        QStringLiteral(R"({"type":"envelope","id":"e-later","ciphertext":"AQID","sender_device_id":"d-bob",)"
                       R"("conversation_id":"c-1","created_at_unix_ms":%1})")
            .arg(now + day + 1)
            .toStdString()))));
    kept.append(QStringLiteral("e-later"));
    ASSERT_TRUE(spinUntil([&] { return r.envelopes.size() >= kept.size(); }));
    QStringList got;
    for (const IncomingEnvelope& e : r.envelopes) got.append(e.envelope.id);
    EXPECT_EQ(got, kept);
    EXPECT_EQ(r.envelopes.last().envelope.createdAt, QDateTime::fromMSecsSinceEpoch(now + day + 1, Qt::UTC));
    EXPECT_TRUE(t->socketConnected());
}

// A service that sends what the socket refuses on every connection gets the same backoff as one
// that cannot be reached; a connection that ends normally starts the count again.
TEST_F(CloudTransportTest, ARefusedMessageCountsAsAFailedConnection) {
    CloudTransportOptions o = options();
    o.maxIncomingMessageBytes = 1024;
    auto t = std::make_unique<CloudTransport>(*api, testSession(), o);
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    const QString oversized = QString(2048, QLatin1Char('x'));
    const int rounds = 9;
    for (int i = 0; i < rounds; ++i) {
        ASSERT_TRUE(spinUntil([&] { return t->socketConnected() && server.clients.size() == i + 1; })) << i;
        server.last()->sendTextMessage(oversized);
        ASSERT_TRUE(spinUntil([&] { return !t->socketConnected(); })) << i;
        const auto delay = cloudReconnectDelay(i);
        clock->advance(delay - 1ms);
        QCoreApplication::processEvents();
        EXPECT_EQ(opens, i + 1) << i;
        clock->advance(1ms);
        EXPECT_EQ(opens, i + 2) << i;
    }
    EXPECT_EQ(cloudReconnectDelay(rounds - 1), 30000ms);
    ASSERT_TRUE(spinUntil([&] { return t->socketConnected() && server.clients.size() == rounds + 1; }));
    EXPECT_TRUE(r.envelopes.isEmpty());

    // A loss that is no refusal, after a successful open: half a second again.
    server.last()->close();
    ASSERT_TRUE(spinUntil([&] { return !t->socketConnected(); }));
    clock->advance(499ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(opens, rounds + 1);
    clock->advance(1ms);
    EXPECT_EQ(opens, rounds + 2);
    ASSERT_TRUE(spinUntil([&] { return t->socketConnected(); }));
    runTask(t->stop());
}

// Paused, the socket is not read: nothing is delivered, not even what had already arrived; resumed,
// everything comes in order, also what waited beyond the connection's full buffer. A socket lost
// while paused is noticed once reading resumes.
TEST_F(CloudTransportTest, APausedSocketIsNotReadUntilResumed) {
    CloudTransportOptions o = options();
    o.maxIncomingMessageBytes = 4096;  // a small buffer: the flood below overfills it many times
    auto t = std::make_unique<CloudTransport>(*api, testSession(), o);
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    ASSERT_TRUE(spinUntil([&] { return server.last() != nullptr; }));
    auto frame = [](int n) {
        return QStringLiteral(R"({"type":"envelope","id":"e-%1","ciphertext":"AQID","sender_device_id":"d-bob",)"
                              R"("conversation_id":"c-1","created_at_unix_ms":1700000000000})")
            .arg(n);
    };
    server.last()->sendTextMessage(frame(0));
    ASSERT_TRUE(spinUntil([&] { return r.envelopes.size() == 1; }));

    t->pauseReading();
    EXPECT_TRUE(t->readingPaused());
    const int count = 100000;
    for (int i = 1; i <= count; ++i) server.last()->sendTextMessage(frame(i));
    server.last()->sendTextMessage(QStringLiteral(R"({"type":"typing","conversation_id":"c-1"})"));
    // The service keeps what the client does not take.
    for (int i = 0; i < 200; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(r.envelopes.size(), 1);
    EXPECT_GT(server.last()->bytesToWrite(), 0);
    EXPECT_TRUE(r.controls.isEmpty());

    t->resumeReading();
    EXPECT_FALSE(t->readingPaused());
    ASSERT_TRUE(spinUntil([&] { return r.controls.size() == 1; }, 60s));
    ASSERT_EQ(r.envelopes.size(), count + 1);
    for (int i = 0; i <= count; ++i) EXPECT_EQ(r.envelopes[i].envelope.id, QStringLiteral("e-%1").arg(i)) << i;

    // Paused across a loss: what came before it is delivered when reading resumes, then the loss
    // is heard and the socket reopens.
    t->pauseReading();
    server.last()->sendTextMessage(frame(count + 1));
    server.last()->close();
    ASSERT_TRUE(spinUntil([&] { return server.last()->state() == QAbstractSocket::UnconnectedState; }));
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    t->resumeReading();
    ASSERT_TRUE(spinUntil([&] { return !t->socketConnected(); }));
    ASSERT_EQ(r.envelopes.size(), count + 2);
    EXPECT_EQ(r.envelopes.last().envelope.id, QStringLiteral("e-%1").arg(count + 1));
    EXPECT_EQ(r.connected, (QList<bool>{true, false}));
    clock->advance(500ms);
    ASSERT_TRUE(spinUntil([&] { return t->socketConnected() && server.clients.size() == 2; }));
    // Still not paused: the new socket is read.
    server.last()->sendTextMessage(frame(count + 2));
    ASSERT_TRUE(spinUntil([&] { return r.envelopes.size() == count + 3; }));

    // A pause holds across reconnects; a stop while paused closes the socket all the same.
    t->pauseReading();
    server.last()->close();
    runTask(t->stop());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(CloudTransportTest, ALostSocketReopensAfterHalfASecondAndQueuesNoControlFrames) {
    auto t = transport();
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    ASSERT_TRUE(spinUntil([&] { return server.clients.size() == 1; }));

    server.clients[0].socket->close();
    ASSERT_TRUE(spinUntil([&] { return r.connected.size() == 2; }));
    EXPECT_EQ(r.connected, (QList<bool>{true, false}));
    EXPECT_TRUE(t->isStarted());
    t->sendControl(typingFrame("c-1"));  // dropped, not kept for later

    clock->advance(499ms);
    EXPECT_EQ(opens, 1);
    clock->advance(1ms);
    EXPECT_EQ(opens, 2);
    ASSERT_TRUE(spinUntil([&] { return t->socketConnected() && server.clients.size() == 2; }));
    EXPECT_EQ(r.connected, (QList<bool>{true, false, true}));

    t->sendControl(receiptFrame("c-1", "m-1"));
    ASSERT_TRUE(spinUntil([&] { return !server.clients[1].received.isEmpty(); }));
    EXPECT_EQ(server.clients[1].received,
              QStringList{R"({"type":"receipt","conversation_id":"c-1","message_id":"m-1","status":"read"})"});
    EXPECT_TRUE(server.clients[0].received.isEmpty());

    // The count starts again after a successful open.
    server.clients[1].socket->close();
    ASSERT_TRUE(spinUntil([&] { return r.connected.size() == 4; }));
    clock->advance(499ms);
    EXPECT_EQ(opens, 2);
    clock->advance(1ms);
    EXPECT_EQ(opens, 3);
    ASSERT_TRUE(spinUntil([&] { return t->socketConnected(); }));
    runTask(t->stop());
}

TEST_F(CloudTransportTest, StartReturnsWhenTheFirstOpeningFails) {
    server.close();
    auto t = transport();
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    EXPECT_TRUE(t->isStarted());
    EXPECT_FALSE(t->socketConnected());
    EXPECT_TRUE(r.connected.isEmpty());
    EXPECT_EQ(clock->pendingTimers(), 1u);  // the reconnect
    t->sendControl(typingFrame("c-1"));     // nothing to write to, nothing raised
    clock->advance(500ms);
    EXPECT_EQ(opens, 2);
    runTask(t->stop());
    EXPECT_EQ(r.connected, QList<bool>{false});
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(CloudTransportTest, AnUnansweredOpeningTimesOut) {
    SilentServer silent;
    ApiClient silentApi(secrets, silent.baseUrl(), {});
    auto t = transport(&silentApi);
    Recorder r;
    r.attach(*t);
    bool started = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await t->start();
        started = true;
    };
    auto task = run();
    ASSERT_TRUE(spinUntil([&] { return !silent.held.isEmpty(); }));
    clock->advance(9999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(started);
    clock->advance(1ms);
    EXPECT_TRUE(started);
    EXPECT_FALSE(t->socketConnected());
    EXPECT_TRUE(r.connected.isEmpty());
    EXPECT_EQ(clock->pendingTimers(), 1u);
    clock->advance(500ms);
    EXPECT_EQ(opens, 2);
    runTask(t->stop());
    runTask(std::move(task));
}

TEST_F(CloudTransportTest, StopDuringAnOpeningEndsItAndSchedulesNothing) {
    SilentServer silent;
    ApiClient silentApi(secrets, silent.baseUrl(), {});
    auto t = transport(&silentApi);
    Recorder r;
    r.attach(*t);
    bool started = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await t->start();
        started = true;
    };
    auto task = run();
    ASSERT_TRUE(spinUntil([&] { return !silent.held.isEmpty(); }));
    runTask(t->stop());
    EXPECT_TRUE(started);
    EXPECT_EQ(r.connected, QList<bool>{false});
    EXPECT_EQ(clock->pendingTimers(), 0u);
    EXPECT_TRUE(spinUntil([&] { return silent.held[0]->state() == QAbstractSocket::UnconnectedState; }));
    runTask(std::move(task));
}

TEST_F(CloudTransportTest, DestroyingAnOpeningTransportCompletesItsStart) {
    SilentServer silent;
    ApiClient silentApi(secrets, silent.baseUrl(), {});
    auto t = transport(&silentApi);
    bool started = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await t->start();
        started = true;
    };
    auto task = run();
    ASSERT_TRUE(spinUntil([&] { return !silent.held.isEmpty(); }));
    t.reset();
    EXPECT_TRUE(started);
    EXPECT_EQ(clock->pendingTimers(), 0u);
    runTask(std::move(task));
}

}  // namespace
