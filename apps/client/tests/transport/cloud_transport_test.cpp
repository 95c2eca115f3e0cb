#include "transport/cloud_transport.h"
#include "transport_recorder.h"
#include "transport/control_frames.h"

#include "local_ws_server.h"
#include "velmor/test/memory_secret_store.h"
#include "network/api_client.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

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

    // One byte more, in one frame or in several: dropped with the socket, which is then reopened.
    for (bool fragmented : {false, true}) {
        QWebSocket* peer = server.last();
        const int clients = server.clients.size();
        peer->setOutgoingFrameSize(fragmented ? 512 * 1024 : 8 * 1024 * 1024);
        peer->sendTextMessage(envelopeFrameOfSize(kMaxCloudMessageBytes + 1));
        ASSERT_TRUE(spinUntil([&] { return !t->socketConnected(); })) << fragmented;
        EXPECT_EQ(r.envelopes.size(), 1);
        clock->advance(cloudReconnectDelay(0));
        ASSERT_TRUE(spinUntil([&] { return t->socketConnected() && server.clients.size() == clients + 1; }));
    }
    EXPECT_EQ(r.envelopes.size(), 1);
    EXPECT_EQ(r.connected, (QList<bool>{true, false, true, false, true}));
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
