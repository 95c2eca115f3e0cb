#include "network/api_client.h"

#include "velmor/test/memory_secret_store.h"
#include "test_pki.h"
#include "test_server.h"
#include "velmor/test/support.h"

#include <QTcpServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

const Session kSession{"u1", "alice", "Alice", "d1", "tok-1", false};

ApiException apiFailure(QCoro::Task<void> task) {
    try {
        runTask(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    ADD_FAILURE() << "expected an ApiException";
    return ApiException(-1, {}, {});
}

template <typename T>
QCoro::Task<void> discard(QCoro::Task<T> task) {
    co_await std::move(task);
}

// ---- error mapping ----

TEST(MapApiError, TableOfAnswers) {
    const QString hint = QStringLiteral(
        ". Pick a new username, or verify email/phone and use Link this device if the account already exists.");
    struct Case {
        int status;
        QByteArray body;
        QString code;
        QString message;
    } cases[] = {
        {409, R"({"error":{"code":"conflict","message":"username taken"}})", "conflict", "username taken" + hint},
        {409, R"({"error":{"code":"duplicate","message":"already stored"}})", "duplicate", "already stored"},
        {500, "<html>oops</html>", "http_error", "client text"},
        {400, R"({"error":{"code":"  "}})", "http_error", "client text"},
        {400, R"({"error":{"code":" odd ","message":"  spaced  "}})", " odd ", "spaced"},
        {400, R"({"error":{"message":"   "}})", "http_error", "client text"},
        {400, R"({"error":"flat"})", "http_error", "client text"},
        {409, R"({"error":{"code":"conflict"}})", "conflict", "client text" + hint},
    };
    for (const auto& c : cases) {
        const ApiException e = mapApiError(HttpClientError(HttpClientError::Kind::badResponse,
                                                           QStringLiteral("client text"), c.status, c.body));
        EXPECT_EQ(e.statusCode(), c.status) << c.body.constData();
        EXPECT_EQ(e.code(), c.code) << c.body.constData();
        EXPECT_EQ(e.message(), c.message) << c.body.constData();
    }
    EXPECT_EQ(mapApiError(HttpClientError(HttpClientError::Kind::connection, QString())).message(),
              QStringLiteral("Request failed"));
    EXPECT_THROW(mapApiError(HttpClientError(HttpClientError::Kind::badResponse, QStringLiteral("x"), 400,
                                             R"({"error":{"code":7}})")),
                 FormatError);
}

TEST(MapApiError, DuplicateEnvelope) {
    auto failure = [](int status, QByteArray body) {
        return std::make_exception_ptr(
            HttpClientError(HttpClientError::Kind::badResponse, QStringLiteral("x"), status, std::move(body)));
    };
    EXPECT_TRUE(isDuplicateEnvelopeError(failure(409, R"({"error":{"code":"duplicate"}})")));
    EXPECT_TRUE(isDuplicateEnvelopeError(failure(409, R"({"error":{"code":"conflict"}})")));
    EXPECT_FALSE(isDuplicateEnvelopeError(failure(409, R"({"error":{"code":"forbidden"}})")));
    EXPECT_FALSE(isDuplicateEnvelopeError(failure(403, R"({"error":{"code":"duplicate"}})")));
    EXPECT_TRUE(isDuplicateEnvelopeError(std::make_exception_ptr(ApiException(409, "duplicate", "x"))));
    EXPECT_FALSE(isDuplicateEnvelopeError(std::make_exception_ptr(StateError("x"))));
}

// ---- against a server ----

class ApiClientTest : public ::testing::Test {
protected:
    TestServer server;
    MemorySecretStore store;
    ApiClient api{store, server.baseUrl(), {}};

    void answer(int status, QByteArray body) {
        server.handler = [=](const TestRequest&) { return TestResponse::json(status, body); };
    }
    const TestRequest& only() {
        EXPECT_EQ(server.requests.size(), 1);
        return server.requests.last();
    }
};

TEST_F(ApiClientTest, ConflictOnRegisterCarriesTheHint) {
    answer(409, R"({"error":{"code":"conflict","message":"username taken"}})");
    const ApiException e = apiFailure(discard(api.registerAccount({}, "Al", "\x05key", 7, "al")));
    EXPECT_EQ(e.statusCode(), 409);
    EXPECT_EQ(e.code(), QStringLiteral("conflict"));
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("username taken. Pick a new username")));
    EXPECT_TRUE(store.values.isEmpty());
}

TEST_F(ApiClientTest, UnauthorizedAndServerErrors) {
    answer(401, R"({"error":{"code":"unauthorized","message":"bad token"}})");
    ApiException e = apiFailure(discard(api.fetchMe(kSession)));
    EXPECT_EQ(e.statusCode(), 401);
    EXPECT_EQ(e.code(), QStringLiteral("unauthorized"));
    EXPECT_EQ(only().headers.value("authorization"), "Bearer tok-1");
    EXPECT_EQ(only().headers.value("accept-encoding"), "identity");

    answer(500, "Internal Server Error");
    e = apiFailure(discard(api.fetchMe(kSession)));
    EXPECT_EQ(e.statusCode(), 500);
    EXPECT_EQ(e.code(), QStringLiteral("http_error"));
    EXPECT_EQ(e.message(), QStringLiteral("Request failed with status code 500"));
}

TEST_F(ApiClientTest, UnmappedEndpointsLetTheClientFailureThrough) {
    answer(500, R"({"error":{"code":"boom"}})");
    try {
        runTask(api.createDm(kSession, "bob"));
        FAIL();
    } catch (const HttpClientError& e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
}

TEST(ApiClientConnection, RefusedConnectionIsStatusZero) {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    MemorySecretStore store;
    ApiClient api(store, QStringLiteral("http://127.0.0.1:%1").arg(port), {});
    const ApiException e = apiFailure(discard(api.fetchMe(kSession)));
    EXPECT_EQ(e.statusCode(), 0);
    EXPECT_EQ(e.code(), QStringLiteral("http_error"));
    EXPECT_FALSE(e.message().isEmpty());
}

TEST_F(ApiClientTest, WrongJsonTypesAreFormatErrors) {
    const QByteArray bodies[] = {R"({"user":"alice"})", R"({"user":{"display_name":5}})", "[1,2]", "",
                                 R"({"user":{"display_name":"A"},"devices":[{"name":"x"}]})"};
    for (const QByteArray& body : bodies) {
        answer(200, body);
        EXPECT_THROW(runTask(api.fetchMe(kSession)), FormatError) << body.constData();
    }
    answer(200, R"({"users":{"id":"x"}})");
    EXPECT_THROW(runTask(api.searchUsers(kSession, "bob")), FormatError);
}

TEST_F(ApiClientTest, ProfileDefaults) {
    answer(200, R"({"user":{"id":"u1","username":"alice","display_name":"Alice","has_avatar":true},
        "bindings":[{"type":"email","masked":"a***@x"},{}],
        "devices":[{"id":"d1"},{"id":"d2","name":"laptop","current":true,"last_seen":"2024-05-01T10:00:00+02:00"},
                   {"id":"d3","last_seen":"not a date"}],
        "media":{"max_upload_bytes":0}})");
    const MeProfile me = runTask(api.fetchMe(kSession));
    EXPECT_EQ(me.displayName, QStringLiteral("Alice"));
    EXPECT_TRUE(me.hasAvatar);
    ASSERT_EQ(me.bindings.size(), 2);
    EXPECT_EQ(me.bindings[1].type, QString());
    ASSERT_EQ(me.devices.size(), 3);
    EXPECT_EQ(me.devices[0].name, QStringLiteral("device"));
    EXPECT_FALSE(me.devices[0].current);
    ASSERT_TRUE(me.devices[1].lastSeen.has_value());
    EXPECT_EQ(*me.devices[1].lastSeen, QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC));
    EXPECT_EQ(me.devices[1].lastSeen->timeSpec(), Qt::UTC);
    EXPECT_FALSE(me.devices[2].lastSeen.has_value());
    EXPECT_EQ(me.maxUploadBytes, ApiClient::kDefaultMaxUploadBytes);

    answer(200, R"({"user":{"display_name":"A"},"media":{"max_upload_bytes":1234.9}})");
    EXPECT_EQ(runTask(api.fetchMe(kSession)).maxUploadBytes, 1234);
}

// An answer over a mebibyte is read on another thread: the UI thread reads no JSON text for it. A
// small one is read where it is used.
TEST_F(ApiClientTest, LargeAnswersAreReadOffTheCallersThread) {
    QByteArray big = R"({"conversations":[)";
    int n = 0;
    while (big.size() <= kJsonOffThreadBytes) {
        if (n) big += ',';
        big += R"({"id":"c-)" + QByteArray::number(n++) + R"(","type":"dm","title":"A conversation"})";
    }
    big += "]}";
    answer(200, big);
    std::uint64_t before = jsonReadCount();
    const std::vector<OrderedJson> listed = runTask(api.listConversations(kSession));
    EXPECT_EQ(jsonReadCount(), before);
    ASSERT_EQ(listed.size(), std::size_t(n));
    EXPECT_EQ(jsonString(listed.back(), "id"), QStringLiteral("c-%1").arg(n - 1));

    // Read off the thread, failing as it would here; a sign-in call the same.
    answer(200, "[" + QByteArray(kJsonOffThreadBytes, ' ') + "]");
    EXPECT_THROW(runTask(api.listConversations(kSession)), FormatError);
    answer(200, QByteArray(2 * kJsonOffThreadBytes, '[') + QByteArray(2 * kJsonOffThreadBytes, ']'));
    try {
        runTask(api.fetchMe(kSession));
        ADD_FAILURE() << "expected a FormatError";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.messageText(), QStringLiteral("unexpected answer: JSON nested more than 64 levels deep"));
    }
    answer(200, R"({"allow_open_register":true,"pad":")" + QByteArray(kJsonOffThreadBytes, 'p') + "\"}");
    before = jsonReadCount();
    EXPECT_TRUE(runTask(api.authConfig()).allowOpenRegister);
    EXPECT_EQ(jsonReadCount(), before);

    answer(200, R"({"conversations":[{"id":"c-1"}]})");
    before = jsonReadCount();
    EXPECT_EQ(runTask(api.listConversations(kSession)).size(), 1u);
    EXPECT_EQ(jsonReadCount(), before + 1);
}

TEST_F(ApiClientTest, RegisterSendsItsFormAndSavesTheSession) {
    answer(200, R"({"user":{"id":"u9","username":"al","display_name":"Al"},"device":{"id":"d9"},"device_token":"t9"})");
    const Session s = runTask(api.registerAccount({}, "Al", QByteArray("\x05\x01\x02", 3), 42, "al"));
    EXPECT_EQ(only().target, "/v1/auth/register");
    EXPECT_EQ(only().headers.value("content-type"), "application/json");
    EXPECT_FALSE(only().headers.contains("authorization"));
    EXPECT_EQ(only().body,
              R"({"username":"al","display_name":"Al","device_name":"windows","identity_public_key":"BQEC","registration_id":42})");
    EXPECT_EQ(s, (Session{"u9", "al", "Al", "d9", "t9", false}));
    EXPECT_EQ(runTask(api.loadSession()), s);

    server.requests.clear();
    runTask(api.linkDevice({}, QByteArray("\x05", 1), 1));
    EXPECT_EQ(only().body,
              R"({"device_name":"windows","identity_public_key":"BQ==","registration_id":1,"account_proof":""})");
}

TEST_F(ApiClientTest, SignInAnswerOfTheWrongShapeSavesNothing) {
    answer(200, R"({"user":{"id":"u9","username":"al","display_name":"Al"},"device":{"id":1},"device_token":"t"})");
    EXPECT_THROW(runTask(api.linkDeviceByCode("k", " CODE ", 1)), FormatError);
    EXPECT_TRUE(store.values.isEmpty());
    EXPECT_TRUE(only().body.contains(R"("link_token":"CODE")"));
}

TEST_F(ApiClientTest, SessionStorage) {
    const Session s{"u1", "alice", "Alice", "d1", "tok", true};
    runTask(api.saveSession(s));
    EXPECT_EQ(store.writes, (QStringList{"velmor.device_token", "velmor.session_json"}));
    EXPECT_EQ(store.values.value("velmor.session_json"),
              R"({"userId":"u1","username":"alice","displayName":"Alice","deviceId":"d1","hasAvatar":true})");
    EXPECT_EQ(runTask(api.loadSession()), s);

    store.values["velmor.session_json"] = R"({"userId":"u1","username":"alice","displayName":"Alice","deviceId":"d1"})";
    EXPECT_FALSE(runTask(api.loadSession())->hasAvatar);
    store.values["velmor.session_json"] = R"({"userId":"u1","username":"alice","displayName":7,"deviceId":"d1"})";
    EXPECT_THROW(runTask(api.loadSession()), FormatError);
    store.values["velmor.session_json"] = "not json";
    EXPECT_THROW(runTask(api.loadSession()), FormatError);

    store.values.remove("velmor.session_json");
    EXPECT_EQ(runTask(api.loadSession()), std::nullopt);

    store.writes.clear();
    runTask(api.saveSession(s));
    runTask(api.clearSession());
    EXPECT_EQ(store.writes.mid(2), (QStringList{"velmor.device_token", "velmor.session_json"}));
    EXPECT_TRUE(store.values.isEmpty());
}

TEST(ApiClientUrls, WebSocketAddress) {
    MemorySecretStore store;
    struct Case {
        const char* base;
        const char* ws;
    } cases[] = {
        {"https://api.example:8443/some/path", "wss://api.example:8443/v1/ws"},
        {"http://api.example", "ws://api.example/v1/ws"},
        {"https://api.example", "wss://api.example/v1/ws"},
    };
    for (const auto& c : cases) {
        ApiClient api(store, QString::fromLatin1(c.base), {QStringLiteral("pin")});
        EXPECT_EQ(api.wsUrl().toString(), QString::fromLatin1(c.ws)) << c.base;
    }
}

TEST_F(ApiClientTest, SearchEncodesTheWholeQuery) {
    answer(200, R"({"users":[{"id":"u2","username":"bob"},{"id":"u3","username":"bo","display_name":"Bo"}]})");
    EXPECT_TRUE(runTask(api.searchUsers(kSession, " @B ")).isEmpty());
    EXPECT_TRUE(server.requests.isEmpty());

    const auto hits = runTask(api.searchUsers(kSession, "  @Bo+b&admin=1#x "));
    EXPECT_EQ(only().target, "/v1/users/search?q=bo%2Bb%26admin%3D1%23x");
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(hits[0], (UserSearchHit{"u2", "bob", ""}));
    EXPECT_EQ(hits[1].displayName, QStringLiteral("Bo"));
}

TEST_F(ApiClientTest, PathSegmentsAreEncoded) {
    answer(200, R"({"user":{"id":"u","username":"x","display_name":"X"},"device":{"id":"d"},"identity_key":"BQ=="})");
    runTask(api.fetchPrekeyBundle(kSession, "Bob/../Admin?x"));
    EXPECT_EQ(server.requests.last().target, "/v1/keys/prekeys/bob%2F..%2Fadmin%3Fx");
    EXPECT_EQ(runTask(api.fetchPeerIdentityKey(kSession, "BOB")), QByteArray("\x05", 1));
    EXPECT_EQ(server.requests.last().target, "/v1/keys/identity/bob");
    runTask(api.removeConversationMember(kSession, "c 1", "u/2"));
    EXPECT_EQ(server.requests.last().method, "DELETE");
    EXPECT_EQ(server.requests.last().target, "/v1/conversations/c%201/members/u%2F2");

    answer(200, R"({"identity_key":""})");
    try {
        runTask(api.fetchPeerIdentityKey(kSession, "bob"));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.messageText(), QStringLiteral("peer identity unavailable"));
    }
}

TEST_F(ApiClientTest, SmallFormsAndDefaults) {
    answer(200, R"({"link_token":"lt","qr_payload":"velmor-link:lt"})");
    const DeviceLinkCode code = runTask(api.createDeviceLinkCode(kSession));
    EXPECT_EQ(code.qrPayload, QStringLiteral("velmor-link:lt"));
    EXPECT_EQ(code.expiresIn, 300);

    answer(200, R"({"media_id":"m1","put_url":"/v1/media/m1/content"})");
    EXPECT_EQ(runTask(api.uploadIntent(kSession, QString(), 77)).mediaId, QStringLiteral("m1"));
    EXPECT_EQ(server.requests.last().body, R"({"size_hint":77})");
    runTask(api.uploadIntent(kSession, "image/png", 5));
    EXPECT_EQ(server.requests.last().body, R"({"content_type":"image/png","size_hint":5})");

    answer(200, R"({"id":"e1"})");
    runTask(api.postEnvelope(kSession, QByteArray("\x00\xff", 2), "c1", "e1"));
    EXPECT_EQ(server.requests.last().body, R"({"id":"e1","conversation_id":"c1","ciphertext":"AP8="})");

    answer(200, "");
    EXPECT_EQ(runTask(api.patchConversation(kSession, "c1", "  T  ")), OrderedJson::object());
    EXPECT_EQ(server.requests.last().body, R"({"title":"T"})");
    EXPECT_EQ(runTask(api.authOAuth("idt", "", "google")), OrderedJson::object());
    EXPECT_EQ(server.requests.last().body, R"({"provider":"google","id_token":"idt"})");

    EXPECT_THROW(runTask(api.registerPushToken(kSession, "  ")), ArgumentError);
}

TEST_F(ApiClientTest, AvatarsAndBinaryContent) {
    answer(404, R"({"error":{"code":"not_found"}})");
    EXPECT_EQ(runTask(api.fetchUserAvatar(kSession, "u2")), std::nullopt);
    answer(200, "");
    EXPECT_EQ(runTask(api.fetchConversationAvatar(kSession, "c1")), std::nullopt);
    answer(403, "{}");
    EXPECT_THROW(runTask(api.fetchUserAvatar(kSession, "u2")), HttpClientError);

    server.requests.clear();
    answer(200, "");
    try {
        runTask(api.uploadAvatar(kSession, QByteArray(2097153, 'x'), "image/png"));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.messageText(), QStringLiteral("Avatar must be under 2 MB"));
    }
    EXPECT_THROW(runTask(api.uploadConversationAvatar(kSession, "c1", QByteArray(2097153, 'x'), "image/png")), StateError);
    EXPECT_TRUE(server.requests.isEmpty());
    runTask(api.uploadAvatar(kSession, QByteArray(2097152, 'x'), "image/png"));
    EXPECT_EQ(only().headers.value("content-type"), "image/png");
    EXPECT_EQ(only().headers.value("content-length"), "2097152");
    EXPECT_EQ(only().body.size(), 2097152);

    try {
        runTask(api.getMediaContent(kSession, "m1"));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.messageText(), QStringLiteral("empty media content"));
    }
    answer(500, "");
    EXPECT_THROW(runTask(api.getBackupContent(kSession, "b1")), ApiException);
}

TEST_F(ApiClientTest, BackupList) {
    answer(200, R"({"backups":[{"backup_id":"b1","status":"ready","size":10.7,"created_at":"2024-01-02T03:04:05Z"},
                               {"backup_id":"b2"}]})");
    const auto list = runTask(api.listBackups(kSession));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].sizeBytes, 10);
    ASSERT_TRUE(list[0].createdAt.has_value());
    EXPECT_EQ(list[0].createdAt->toSecsSinceEpoch(), 1704164645);
    EXPECT_EQ(list[1].status, QString());
    EXPECT_FALSE(list[1].createdAt.has_value());
}

TEST(ApiClientTls, AuthenticatedCallsArePinnedEachTime) {
    const TestPki& pki = TestPki::shared();
    TestServer server(pki.leaf());
    MemorySecretStore store;
    ApiClient api(store, server.baseUrl(), {pinWithPrefix(pki.leaf().leaf)});
    server.handler = [](const TestRequest&) { return TestResponse::json(200, R"({"conversations":[{"id":"c1"}]})"); };
    EXPECT_EQ(runTask(api.listConversations(kSession)).size(), 1u);
    // The service's certificate changes to one that is trusted but not pinned.
    server.setIdentity(pki.secondLeaf());
    const ApiException e = apiFailure(discard(api.listConversations(kSession)));
    EXPECT_EQ(e.statusCode(), 0);
    EXPECT_EQ(e.message(), QStringLiteral("certificate pin mismatch"));
    EXPECT_EQ(server.requests.size(), 1);
}

}  // namespace

// ---- bounded answers: size, time, completeness ----

namespace bounded {

// Writes an answer of `total` body bytes ('x'), a little at a time so the server never holds it,
// with or without a declared length; `cut` closes the connection after that many body bytes.
void stream(QSslSocket& socket, qint64 total, bool declareLength, qint64 cut = -1) {
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    head += declareLength ? "Content-Length: " + QByteArray::number(total) + "\r\n" : "Transfer-Encoding: chunked\r\n";
    socket.write(head + "Connection: close\r\n\r\n");
    auto sent = std::make_shared<qint64>(0);
    QPointer<QSslSocket> s(&socket);
    auto pump = [s, sent, total, declareLength, cut] {
        if (!s) return;
        const qint64 limit = cut >= 0 ? cut : total;
        while (s->state() == QAbstractSocket::ConnectedState && *sent < limit && s->bytesToWrite() < 256 * 1024) {
            const qint64 n = std::min<qint64>(64 * 1024, limit - *sent);
            const QByteArray chunk(n, 'x');
            s->write(declareLength ? chunk : QByteArray::number(n, 16) + "\r\n" + chunk + "\r\n");
            *sent += n;
        }
        if (*sent < limit) return;
        if (cut >= 0) s->disconnectFromHost();
        else if (!declareLength && *sent == total) {
            s->write("0\r\n\r\n");
            *sent += 1;
        }
    };
    QObject::connect(&socket, &QSslSocket::bytesWritten, &socket, pump);
    pump();
}

}  // namespace bounded

// A manual clock that counts the timers set on it: a client that re-arms a limit has seen progress.
class CountingClock final : public Clock {
public:
    QDateTime now() const override { return m_clock.now(); }
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        ++scheduled;
        return m_clock.schedule(delay, std::move(fn));
    }
    void cancel(TimerId id) override { m_clock.cancel(id); }
    void advance(std::chrono::milliseconds by) { m_clock.advance(by); }
    int scheduled = 0;

private:
    ManualClock m_clock;
};

class BoundedAnswerTest : public ApiClientTest {
protected:
    std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
    ApiClient timed{store, server.baseUrl(), {}, [this] {
                        ApiClientOptions o;
                        o.clock = clock;
                        return o;
                    }()};

    void serve(qint64 total, bool declareLength, qint64 cut = -1) {
        server.raw = [=](QSslSocket& socket, const TestRequest&) {
            bounded::stream(socket, total, declareLength, cut);
            return true;
        };
    }
    template <typename T>
    HttpClientError clientFailure(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const HttpClientError& e) {
            return e;
        }
        ADD_FAILURE() << "expected an HttpClientError";
        return HttpClientError(HttpClientError::Kind::connection, {});
    }
};

TEST_F(BoundedAnswerTest, JsonAnswersStopAtTheirCap) {
    const qint64 cap = ApiClient::kMaxJsonAnswerBytes;
    struct Case {
        qint64 total;
        bool declared;
    } cases[] = {{1LL << 30, true}, {cap + 1, false}, {cap + 1, true}};
    for (const auto& c : cases) {
        serve(c.total, c.declared);
        const HttpClientError e = clientFailure(api.fetchUserAvatar(kSession, "u2"));
        EXPECT_EQ(e.kind(), HttpClientError::Kind::tooLarge) << c.total;
        EXPECT_EQ(e.messageText(), QStringLiteral("The answer is larger than %1 bytes").arg(cap));
        EXPECT_EQ(e.statusCode(), 0);
    }
    // Exactly the cap is an answer.
    serve(cap, false);
    EXPECT_EQ(runTask(api.fetchUserAvatar(kSession, "u2"))->size(), cap);
    // A mapped call says so in its ApiException.
    serve(1LL << 30, true);
    const ApiException mapped = apiFailure(discard(api.fetchMe(kSession)));
    EXPECT_EQ(mapped.statusCode(), 0);
    EXPECT_TRUE(mapped.message().startsWith(QStringLiteral("The answer is larger than")));
}

TEST_F(BoundedAnswerTest, SignInAnswersAreCappedToo) {
    serve(ApiClient::kMaxJsonAnswerBytes + 1, false);
    EXPECT_EQ(clientFailure(api.authConfig()).kind(), HttpClientError::Kind::tooLarge);
}

TEST_F(BoundedAnswerTest, MediaFollowsTheServiceUploadLimitPlusTheCipherTag) {
    EXPECT_EQ(api.maxMediaAnswerBytes(), ApiClient::kDefaultMaxUploadBytes + 16);
    answer(200, R"({"user":{"display_name":"A"},"media":{"max_upload_bytes":1000}})");
    runTask(api.fetchMe(kSession));
    EXPECT_EQ(api.maxMediaAnswerBytes(), 1016);
    for (bool declared : {true, false}) {
        serve(1016, declared);
        EXPECT_EQ(runTask(api.getMediaContent(kSession, "m1")).size(), 1016);
        serve(1017, declared);
        EXPECT_EQ(clientFailure(api.getMediaContent(kSession, "m1")).kind(), HttpClientError::Kind::tooLarge);
    }
}

TEST_F(BoundedAnswerTest, TheServiceUploadLimitHasACeilingOfOurOwn) {
    const qint64 ceiling = kMaxUploadLimitBytes;
    EXPECT_EQ(ceiling, 256LL * 1024 * 1024);
    const struct {
        const char* given;
        qint64 taken;
    } table[] = {
        {"4611686018427387904", ceiling}, {"9223372036854775807", ceiling}, {"1e15", ceiling},
        {"268435457", ceiling},           {"268435456", ceiling},           {"268435455", ceiling - 1},
        {"1000", 1000},                   {"0", ApiClient::kDefaultMaxUploadBytes},
        {"-5", ApiClient::kDefaultMaxUploadBytes},
    };
    for (const auto& row : table) {
        answer(200, QByteArray(R"({"user":{"display_name":"A"},"media":{"max_upload_bytes":)") + row.given + "}}");
        EXPECT_EQ(runTask(api.fetchMe(kSession)).maxUploadBytes, row.taken) << row.given;
        EXPECT_EQ(api.maxMediaAnswerBytes(), row.taken + ApiClient::kMediaCipherOverhead) << row.given;
    }
    // A media answer that declares a terabyte is refused at its head, whatever the service claimed.
    answer(200, R"({"user":{"display_name":"A"},"media":{"max_upload_bytes":4611686018427387904}})");
    runTask(api.fetchMe(kSession));
    serve(1LL << 40, true);
    EXPECT_EQ(clientFailure(api.getMediaContent(kSession, "m1")).kind(), HttpClientError::Kind::tooLarge);
}

// The client holds what has arrived, never what the answer declares: a terabyte declared under an
// even larger cap, cut after a mebibyte, is an answer that ended early.
TEST_F(BoundedAnswerTest, ADeclaredLengthReservesNothing) {
    serve(1LL << 40, true, 1 << 20);
    HttpClient client;
    HttpRequest request;
    request.url = QUrl(server.baseUrl() + "/v1/media/m1/content");
    request.maxResponseBytes = 1LL << 62;
    const HttpClientError e = clientFailure(client.send(request));
    EXPECT_EQ(e.kind(), HttpClientError::Kind::connection);
    EXPECT_EQ(e.messageText(), QStringLiteral("The answer ended early"));
    // And past the cap, with no length declared, the answer stops at the first byte over it.
    serve(8LL << 20, false);
    request.maxResponseBytes = 1 << 20;
    EXPECT_EQ(clientFailure(client.send(request)).kind(), HttpClientError::Kind::tooLarge);
}

TEST_F(BoundedAnswerTest, AnswerThatEndsEarlyIsAnError) {
    // The connection closes after 10 of 100 declared bytes.
    serve(100, true, 10);
    const HttpClientError media = clientFailure(api.getMediaContent(kSession, "m1"));
    EXPECT_EQ(media.kind(), HttpClientError::Kind::connection);
    EXPECT_EQ(media.statusCode(), 0);
    server.raw = [](QSslSocket& socket, const TestRequest&) {
        socket.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{}");
        socket.disconnectFromHost();
        return true;
    };
    EXPECT_EQ(clientFailure(api.authConfig()).kind(), HttpClientError::Kind::connection);
    // A chunked answer cut before its last chunk.
    serve(300000, false, 200000);
    EXPECT_EQ(clientFailure(api.fetchUserAvatar(kSession, "u2")).kind(), HttpClientError::Kind::connection);
}

TEST_F(BoundedAnswerTest, SilentServiceFailsSignInWithinItsDeadline) {
    server.raw = [](QSslSocket&, const TestRequest&) { return true; };  // takes the request, never answers
    bool failed = false;
    std::optional<HttpClientError::Kind> kind;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await timed.authConfig();
        } catch (const HttpClientError& e) {
            kind = e.kind();
        }
        failed = true;
    };
    auto task = run();
    ASSERT_TRUE(spinUntil([&] { return server.requests.size() == 1; }));
    clock->advance(std::chrono::seconds(9));
    QCoreApplication::processEvents();
    EXPECT_FALSE(failed);
    clock->advance(ApiClientOptions{}.signInDeadline);
    ASSERT_TRUE(spinUntil([&] { return failed; }));
    EXPECT_EQ(kind, HttpClientError::Kind::timeout);
}

// A service that sends one byte every few seconds keeps re-arming the receive limit; the deadline of the
// whole call still ends it.
TEST_F(BoundedAnswerTest, TrickleEndsAtTheDeadline) {
    QPointer<QSslSocket> held;
    server.raw = [&](QSslSocket& socket, const TestRequest&) {
        socket.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
        held = &socket;
        return true;
    };
    struct Call {
        const char* name;
        std::function<QCoro::Task<void>()> run;
    } calls[] = {
        {"authConfig", [&]() -> QCoro::Task<void> { co_await timed.authConfig(); }},
        {"fetchMe", [&]() -> QCoro::Task<void> { co_await timed.fetchMe(kSession); }},
        {"getMediaContent", [&]() -> QCoro::Task<void> { co_await timed.getMediaContent(kSession, "m1"); }},
    };
    const std::chrono::milliseconds deadlines[] = {ApiClientOptions{}.signInDeadline, ApiClientOptions{}.jsonDeadline,
                                                   ApiClientOptions{}.contentDeadline};
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        held = nullptr;
        bool failed = false;
        QString text;
        auto body = [&, i]() -> QCoro::Task<void> {
            try {
                co_await calls[i].run();
            } catch (const VelmorError& e) {  // fetchMe maps it into an ApiException
                text = e.messageText();
            }
            failed = true;
        };
        auto task = body();
        ASSERT_TRUE(spinUntil([&] { return !held.isNull(); })) << calls[i].name;
        // Well inside every receive limit, so a byte that arrives one step late changes nothing.
        const auto step = std::chrono::seconds(5);
        for (auto waited = std::chrono::milliseconds(0); waited + step < deadlines[i] && !failed; waited += step) {
            const int before = clock->scheduled;
            held->write(" ");
            // The client has seen progress (and re-armed its receive limit) before the clock moves on.
            ASSERT_TRUE(spinUntil([&] { return clock->scheduled > before || failed; })) << calls[i].name;
            clock->advance(step);
        }
        EXPECT_FALSE(failed) << calls[i].name << ": " << text.toStdString();
        clock->advance(step);
        ASSERT_TRUE(spinUntil([&] { return failed; })) << calls[i].name;
        EXPECT_EQ(text, QStringLiteral("The request took too long")) << calls[i].name;
    }
}

TEST_F(ApiClientTest, AnswerNestedTooDeepIsAFormatErrorNotACrash) {
    // 12,000 levels overflow a 1 MiB stack when walked recursively; 100,000 overflow 8 MiB.
    for (int depth : {65, 12000, 100000}) {
        QByteArray item;
        for (int i = 0; i < depth; ++i) item += "{\"a\":";
        item += "1" + QByteArray(depth, '}');
        answer(200, "{\"conversations\":[" + item + "]}");
        try {
            runTask(api.listConversations(kSession));
            ADD_FAILURE() << depth;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.messageText(), QStringLiteral("unexpected answer: JSON nested more than 64 levels deep")) << depth;
        }
    }
    answer(200, R"({"conversations":[{"id":"c1","peer":{"a":{"b":[1,2,{"c":3}]}}}]})");
    const auto listed = runTask(api.listConversations(kSession));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(toJsonBytes(listed[0]), QByteArray(R"({"id":"c1","peer":{"a":{"b":[1,2,{"c":3}]}}})"));
}
