#include "transport/cloud_transport.h"
#include "transport_recorder.h"
#include "transport/control_frames.h"

#include "velmor/test/memory_secret_store.h"
#include "network/api_client.h"
#include "velmor/domain/errors.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {


struct Account {
    Session session;
    QString email;
};

using test::Recorder;

class CloudServiceTest : public ::testing::Test {
protected:
    DevService& service = DevService::get();
    MemorySecretStore secrets;
    ApiClient api{secrets, service.baseUrl, {service.pin}};
    // Starts at the real time: the service dates its envelopes by it, and the transport refuses
    // dates more than a day ahead of its clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(QDateTime::currentDateTimeUtc());
    static inline int counter = 0;

    Account signUp(const QString& prefix) {
        const QString name = QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
        const QString email = name + QStringLiteral("@example.org");
        const AuthStartResult start = runTask(api.authStart("email", email));
        const AuthVerifyResult proof = runTask(api.authVerify(start.challengeId, start.devCode.value_or("")));
        return {runTask(api.registerAccount(proof.accountProof, prefix, QByteArray(33, '\x05'), 1234, name)), email};
    }
    // A second device of the same account.
    Session link(const Account& account) {
        const AuthStartResult start = runTask(api.authStart("email", account.email));
        const AuthVerifyResult proof = runTask(api.authVerify(start.challengeId, start.devCode.value_or("")));
        return runTask(api.linkDevice(proof.accountProof, QByteArray(33, '\x05'), 1234));
    }

    std::unique_ptr<CloudTransport> transport(const Session& s, CloudTransportOptions o = {}, ApiClient* over = nullptr) {
        if (!o.clock || o.clock == Clock::system()) o.clock = clock;
        return std::make_unique<CloudTransport>(over ? *over : api, s, std::move(o));
    }

    OrderedJson dev(const QByteArray& method, const QString& path, std::optional<OrderedJson> body = std::nullopt) {
        HttpClient client;
        HttpRequest r;
        r.method = method;
        r.url = QUrl(service.baseUrl + path);
        if (body) {
            r.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
            r.body = toJsonBytes(*body);
        }
        return parseJsonObject(runTask(client.send(r)).body).value_or(OrderedJson::object());
    }
    // Waits until the service holds `n` sockets.
    bool socketsOpen(std::size_t n) {
        return spinUntil([&] { return dev("GET", "/_dev/sockets")["sockets"].size() == n; });
    }
    // The service's log of WebSocket upgrades, as status codes.
    QList<int> upgrades() {
        QList<int> out;
        const OrderedJson log = dev("GET", "/_dev/requests");
        for (const auto& e : log["requests"])
            if (e["path"] == "/v1/ws") out.append(e["status"].get<int>());
        return out;
    }

    static OutgoingEnvelope envelope(const QString& conversationId, QByteArray ciphertext) {
        Envelope e;
        e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        e.type = EnvelopeType::dm;
        e.senderDeviceId = QStringLiteral("ignored");
        e.conversationId = conversationId;
        e.ciphertext = std::move(ciphertext);
        e.createdAt = QDateTime::currentDateTimeUtc();
        return {e};
    }
};

ApiException apiFailure(const std::function<void()>& call) {
    return test::thrownBy<ApiException>(call).value_or(ApiException(-1, {}, {}));
}

TEST_F(CloudServiceTest, EnvelopesReachEveryDeviceOfTheMembers) {
    const Account ann = signUp("ann");
    const Session ann2 = link(ann);
    const Account bob = signUp("bob");
    const QString dm = jsonString(runTask(api.createDm(ann.session, bob.session.username)), "id").value_or("");
    const QString group =
        jsonString(runTask(api.createGroup(ann.session, {bob.session.username}, "g")), "id").value_or("");
    const QString channel =
        jsonString(runTask(api.createChannel(ann.session, {bob.session.username}, "c")), "id").value_or("");
    ASSERT_FALSE(dm.isEmpty() || group.isEmpty() || channel.isEmpty());

    auto a1 = transport(ann.session);
    auto a2 = transport(ann2);
    auto b = transport(bob.session);
    Recorder ra1, ra2, rb;
    ra1.attach(*a1);
    ra2.attach(*a2);
    rb.attach(*b);
    runTask(a1->start());
    runTask(a2->start());
    runTask(b->start());
    ASSERT_TRUE(a1->socketConnected() && a2->socketConnected() && b->socketConnected());
    ASSERT_TRUE(socketsOpen(3));

    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
    const OutgoingEnvelope toDm = envelope(dm, QByteArray("\x00\xffsealed", 8));
    const OutgoingEnvelope toGroup = envelope(group, "g-sealed");
    const OutgoingEnvelope toChannel = envelope(channel, "c-sealed");
    runTask(a1->send(toDm));
    runTask(a1->send(toGroup));
    runTask(a1->send(toChannel));
    ASSERT_TRUE(spinUntil([&] { return rb.envelopes.size() == 3 && ra2.envelopes.size() == 3; }));

    for (const Recorder* r : {&rb, &ra2}) {
        const IncomingEnvelope* in = r->find(toDm.envelope.id);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->transport, TransportKind::cloud);
        EXPECT_EQ(in->envelope.type, EnvelopeType::dm);
        EXPECT_EQ(in->envelope.ciphertext, toDm.envelope.ciphertext);
        EXPECT_EQ(in->envelope.conversationId, dm);
        EXPECT_EQ(in->envelope.senderDeviceId, ann.session.deviceId);
        EXPECT_GE(in->envelope.createdAt, before);
        EXPECT_LE(in->envelope.createdAt, QDateTime::currentDateTimeUtc().addSecs(5));
        EXPECT_EQ(r->find(toGroup.envelope.id)->envelope.type, EnvelopeType::group);
        EXPECT_EQ(r->find(toChannel.envelope.id)->envelope.type, EnvelopeType::dm);
    }

    // The same envelope again: the service answers 409 "duplicate", which counts as sent.
    runTask(a1->send(toDm));
    // A 409 "conflict" counts the same.
    dev("POST", "/_dev/fail",
        OrderedJson{{"path", "/v1/envelopes"}, {"status", 409}, {"count", 1},
                    {"body", {{"error", {{"code", "conflict"}, {"message", "exists"}}}}}});
    runTask(a1->send(envelope(dm, "never stored")));

    // Refusals reach the caller as they are: bob may not post in ann's channel.
    const ApiException refused = apiFailure([&] { runTask(b->send(envelope(channel, "x"))); });
    EXPECT_EQ(refused.statusCode(), 403);
    EXPECT_EQ(refused.code(), QStringLiteral("forbidden"));
    dev("POST", "/_dev/fail", OrderedJson{{"path", "/v1/envelopes"}, {"status", 500}, {"count", 1}, {"body", "down"}});
    const ApiException down = apiFailure([&] { runTask(a1->send(envelope(dm, "y"))); });
    EXPECT_EQ(down.statusCode(), 500);
    EXPECT_EQ(down.code(), QStringLiteral("http_error"));
    // An empty conversation id is not refused here; the service answers it.
    EXPECT_GE(apiFailure([&] { runTask(a1->send(envelope(QString(""), "z"))); }).statusCode(), 400);

    const OutgoingEnvelope last = envelope(dm, "last");
    runTask(a1->send(last));
    ASSERT_TRUE(spinUntil([&] { return rb.find(last.envelope.id) && ra2.find(last.envelope.id); }));
    EXPECT_EQ(rb.count(toDm.envelope.id), 1);
    EXPECT_EQ(rb.envelopes.size(), 4);
    EXPECT_TRUE(rb.controls.isEmpty());

    runTask(a1->stop());
    runTask(a2->stop());
    runTask(b->stop());
}

// Over TLS as in production: a paused socket delivers nothing of what the service sends (with a
// small buffer, so that it fills), and a resumed one delivers all of it, in order.
TEST_F(CloudServiceTest, APausedSocketOverTlsTakesEverythingOnceResumed) {
    const Account ann = signUp("ann");
    const Account bob = signUp("bob");
    const QString dm = jsonString(runTask(api.createDm(ann.session, bob.session.username)), "id").value_or("");
    ASSERT_FALSE(dm.isEmpty());
    auto a = transport(ann.session);
    CloudTransportOptions small;
    small.maxIncomingMessageBytes = 4096;
    auto b = transport(bob.session, small);
    Recorder rb;
    rb.attach(*b);
    runTask(a->start());
    runTask(b->start());
    ASSERT_TRUE(socketsOpen(2));

    b->pauseReading();
    QStringList sent;
    for (int i = 0; i < 100; ++i) {
        const OutgoingEnvelope e = envelope(dm, QByteArray(1500, char('a' + i % 26)));
        runTask(a->send(e));
        sent.append(e.envelope.id);
    }
    for (int i = 0; i < 100; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(rb.envelopes.isEmpty());

    b->resumeReading();
    ASSERT_TRUE(spinUntil([&] { return rb.envelopes.size() == sent.size(); }, 30s));
    QStringList got;
    for (const IncomingEnvelope& e : rb.envelopes) got.append(e.envelope.id);
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(b->socketConnected());
    EXPECT_EQ(rb.connected, QList<bool>{true});  // one socket throughout
    runTask(a->stop());
    runTask(b->stop());
}

TEST_F(CloudServiceTest, TypingAndReceiptFramesReachTheOtherMembers) {
    const Account ann = signUp("ann");
    const Account bob = signUp("bob");
    const QString dm = jsonString(runTask(api.createDm(ann.session, bob.session.username)), "id").value_or("");
    auto a = transport(ann.session);
    auto b = transport(bob.session);
    Recorder ra, rb;
    ra.attach(*a);
    rb.attach(*b);
    runTask(a->start());
    runTask(b->start());
    ASSERT_TRUE(socketsOpen(2));

    TypingUsers typing(b.get(), dm, clock);
    a->sendControl(typingFrame(dm));
    a->sendControl(receiptFrame(dm, "m-1"));
    ASSERT_TRUE(spinUntil([&] { return rb.controls.size() == 2; }));

    EXPECT_EQ(jsonString(rb.controls[0], "type"), QStringLiteral("typing"));
    EXPECT_EQ(jsonString(rb.controls[0], "conversation_id"), dm);
    EXPECT_EQ(jsonString(rb.controls[0], "user_id"), ann.session.userId);
    EXPECT_EQ(typing.users(), QSet<QString>{ann.session.userId});
    EXPECT_EQ(jsonString(rb.controls[1], "type"), QStringLiteral("receipt"));
    EXPECT_EQ(jsonString(rb.controls[1], "message_id"), QStringLiteral("m-1"));
    EXPECT_EQ(jsonString(rb.controls[1], "status"), QStringLiteral("read"));
    EXPECT_TRUE(ra.controls.isEmpty());

    clock->advance(3s);
    EXPECT_TRUE(typing.users().isEmpty());
    runTask(a->stop());
    runTask(b->stop());
}

TEST_F(CloudServiceTest, AfterTheServiceDropsEverySocketItReconnectsWithTheBackOff) {
    const Account ann = signUp("ann");
    QList<QPointer<QWebSocket>> opened;
    CloudTransportOptions o;
    o.connect = [&](const QUrl& url, const CloudSocketHeaders& headers, const std::optional<TlsPinSet>& pins) {
        auto s = connectCloudSocket(url, headers, pins);
        opened.append(s.get());
        return s;
    };
    auto t = transport(ann.session, o);
    Recorder r;
    r.attach(*t);
    dev("DELETE", "/_dev/requests");
    runTask(t->start());
    ASSERT_TRUE(t->socketConnected());
    ASSERT_TRUE(socketsOpen(1));

    // Every opening is refused from now on, and the open socket is dropped.
    dev("POST", "/_dev/fail", OrderedJson{{"path", "/v1/ws"}, {"status", 503}, {"body", "unavailable"}});
    EXPECT_EQ(dev("POST", "/_dev/drop-sockets")["dropped"], 1);
    ASSERT_TRUE(spinUntil([&] { return r.connected == QList<bool>{true, false}; }));
    EXPECT_TRUE(t->isStarted());

    const std::vector<std::chrono::milliseconds> delays = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (const auto delay : delays) {
        const auto before = opened.size();
        clock->advance(delay - 1ms);
        EXPECT_EQ(opened.size(), before) << delay.count();
        clock->advance(1ms);
        ASSERT_EQ(opened.size(), before + 1) << delay.count();
        ASSERT_TRUE(spinUntil([&] { return opened.last().isNull(); })) << "the refused opening ends";
        EXPECT_FALSE(t->socketConnected());
    }
    EXPECT_EQ(upgrades(), (QList<int>{101, 503, 503, 503, 503, 503, 503, 503, 503, 503}));

    // The service takes sockets again: the next opening succeeds and the count starts over.
    dev("DELETE", "/_dev/fail");
    clock->advance(30s);
    ASSERT_TRUE(spinUntil([&] { return t->socketConnected(); }));
    EXPECT_EQ(r.connected, (QList<bool>{true, false, true}));

    dev("POST", "/_dev/drop-sockets");
    ASSERT_TRUE(spinUntil([&] { return r.connected.size() == 4; }));
    const auto before = opened.size();
    clock->advance(499ms);
    EXPECT_EQ(opened.size(), before);
    clock->advance(1ms);
    EXPECT_EQ(opened.size(), before + 1);
    ASSERT_TRUE(spinUntil([&] { return t->socketConnected(); }));
    EXPECT_EQ(r.connected, (QList<bool>{true, false, true, false, true}));

    runTask(t->stop());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(CloudServiceTest, AWrongPinSendsNoUpgradeRequest) {
    const Account ann = signUp("ann");
    dev("DELETE", "/_dev/requests");
    ApiClient wrongPin(secrets, service.baseUrl, {QString(QByteArray(32, '\0').toBase64())});
    auto t = transport(ann.session, {}, &wrongPin);
    Recorder r;
    r.attach(*t);
    runTask(t->start());
    EXPECT_TRUE(t->isStarted());
    EXPECT_FALSE(t->socketConnected());
    EXPECT_TRUE(r.connected.isEmpty());
    EXPECT_EQ(clock->pendingTimers(), 1u);  // refused like a lost socket: a reconnect is due
    runTask(t->stop());

    // The right pin on the same service: the upgrade arrives.
    auto good = transport(ann.session);
    runTask(good->start());
    EXPECT_TRUE(good->socketConnected());
    EXPECT_EQ(upgrades(), QList<int>{101});
    runTask(good->stop());
}

TEST_F(CloudServiceTest, AStalledUpgradeCannotHoldTheStart) {
    const Account ann = signUp("ann");
    dev("POST", "/_dev/stall", OrderedJson{{"path", "/v1/ws"}});
    auto t = transport(ann.session);
    Recorder r;
    r.attach(*t);
    bool started = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await t->start();
        started = true;
    };
    auto task = run();
    ASSERT_TRUE(spinUntil([&] { return dev("GET", "/_dev/stall")["stalled"] == 1; }));
    clock->advance(9s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(started);
    clock->advance(1s);
    EXPECT_TRUE(started);
    EXPECT_FALSE(t->socketConnected());
    EXPECT_TRUE(r.connected.isEmpty());

    // Posting does not need the socket.
    const QString dm = jsonString(runTask(api.createDm(ann.session, signUp("bob").session.username)), "id").value_or("");
    runTask(t->send(envelope(dm, "over https")));

    dev("DELETE", "/_dev/stall");
    runTask(t->stop());
    runTask(std::move(task));
}

}  // namespace
