#include "network/api_client.h"
#include "network/http_client.h"
#include "network/tls_pinning.h"
#include "network/websocket_tls.h"

#include "velmor/test/memory_secret_store.h"
#include "test_pki.h"
#include "test_server.h"
#include "velmor/test/support.h"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QWebSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using ::testing::HasSubstr;

namespace {

HttpRequest get(const QString& base) {
    HttpRequest r;
    r.url = QUrl(base + QStringLiteral("/v1/ping"));
    return r;
}

// Runs the request and returns the failure message, or "" on success.
QString failureOf(HttpClient& client, HttpRequest request) {
    try {
        runTask(client.send(std::move(request)));
        return QString();
    } catch (const HttpClientError& e) {
        return e.messageText();
    }
}

class PinningTest : public ::testing::Test {
protected:
    const TestPki& pki = TestPki::shared();
};

TEST(PinNormalization, PrefixPaddingAndBlanksAreIgnored) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"sha256/AbC+/x==", "AbC+/x"}, {"  SHA256/AbC+/x  ", "AbC+/x"}, {"Sha256/AbC", "AbC"},
        {"AbC=", "AbC"},               {"sha1/AbC", "sha1/AbC"},       {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeTlsPin(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST_F(PinningTest, EveryWayOfWritingThePinMatches) {
    const QSslCertificate& cert = pki.leaf().leaf;
    const QString prefixed = pinWithPrefix(cert);  // "sha256/" + 44 characters with padding
    const QString bare = prefixed.mid(7).remove(QLatin1Char('='));
    ASSERT_EQ(bare.size(), 43);
    for (const QString& pin : {prefixed, QStringLiteral("  ") + bare + QStringLiteral(" "),
                               QStringLiteral("SHA256/") + bare, bare + QStringLiteral("=")})
        EXPECT_TRUE(certificateMatchesPins(cert, TlsPinSet({pin}))) << pin.toStdString();
    EXPECT_FALSE(certificateMatchesPins(cert, TlsPinSet({pinWithPrefix(pki.secondLeaf().leaf)})));
}

TEST(PinSet, NoPinsIsAStateError) {
    try {
        normalizedPinsOrThrowIfRequired({QStringLiteral(" "), QStringLiteral("sha256/")});
        FAIL() << "expected a failure";
    } catch (const StateError& e) {
        EXPECT_EQ(e.messageText(), QStringLiteral("HTTPS in production requires certificate pins in VELMOR_TLS_PINS"));
    }
}

TEST_F(PinningTest, ChainVerificationUsesTheSystemCasAndTheHost) {
    EXPECT_EQ(verifyChainAgainstSystemCas(pki.leaf().chain, QStringLiteral("127.0.0.1")), std::nullopt);
    EXPECT_EQ(verifyChainAgainstSystemCas(pki.leaf().chain, QStringLiteral("localhost")), std::nullopt);
    EXPECT_NE(verifyChainAgainstSystemCas(pki.leaf().chain, QStringLiteral("service.example")), std::nullopt);
    EXPECT_NE(verifyChainAgainstSystemCas(pki.untrustedLeaf().chain, QStringLiteral("127.0.0.1")), std::nullopt);
    EXPECT_NE(verifyChainAgainstSystemCas({}, QStringLiteral("127.0.0.1")), std::nullopt);
}

// The platform's root store (Windows) adds roots beside OpenSSL's own paths.
TEST_F(PinningTest, RootsOfThePlatformStoreAreTrusted) {
    const QSslCertificate& rogueCa = pki.untrustedLeaf().chain.last();
    const QList<QByteArray> roots{QByteArray("not a certificate"), rogueCa.toDer()};
    EXPECT_EQ(verifyChainAgainstCas(pki.untrustedLeaf().chain, QStringLiteral("127.0.0.1"), roots), std::nullopt);
    EXPECT_EQ(verifyChainAgainstCas(pki.leaf().chain, QStringLiteral("127.0.0.1"), roots), std::nullopt);
    EXPECT_NE(verifyChainAgainstCas(pki.untrustedLeaf().chain, QStringLiteral("127.0.0.1"), {}), std::nullopt);
    EXPECT_NE(verifyChainAgainstCas(pki.untrustedLeaf().chain, QStringLiteral("localhost.example"), roots),
              std::nullopt);
    // Here the platform adds none.
    EXPECT_NE(verifyChainAgainstSystemCas(pki.untrustedLeaf().chain, QStringLiteral("127.0.0.1")), std::nullopt);
}

TEST_F(PinningTest, MatchingPinReachesTheServer) {
    TestServer server(pki.leaf());
    auto client = createPinnedHttpClient(TlsPinSet({pinWithPrefix(pki.leaf().leaf)}));
    EXPECT_EQ(failureOf(*client, get(server.baseUrl())), QString());
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].target, "/v1/ping");
}

TEST_F(PinningTest, WrongPinSendsNothing) {
    TestServer server(pki.leaf());
    auto client = createPinnedHttpClient(TlsPinSet({pinWithPrefix(pki.secondLeaf().leaf)}));
    EXPECT_EQ(failureOf(*client, get(server.baseUrl())), QStringLiteral("certificate pin mismatch"));
    ASSERT_TRUE(server.waitAllClosed());
    EXPECT_GE(server.connections, 1);  // the server was reached...
    EXPECT_EQ(server.bytesReceived, 0);  // ...but not one byte of the request arrived
}

TEST_F(PinningTest, SecondPinMatchesAfterRotation) {
    TestServer server(pki.secondLeaf());
    auto client = createPinnedHttpClient(
        TlsPinSet({pinWithPrefix(pki.leaf().leaf), pinWithPrefix(pki.secondLeaf().leaf)}));
    EXPECT_EQ(failureOf(*client, get(server.baseUrl())), QString());
    EXPECT_EQ(server.requests.size(), 1);
}

TEST_F(PinningTest, UntrustedChainIsRefusedBeforeThePinIsConsulted) {
    TestServer server(pki.untrustedLeaf());
    // The pin would match: only the chain check can refuse it.
    auto client = createPinnedHttpClient(TlsPinSet({pinWithPrefix(pki.untrustedLeaf().leaf)}));
    const QString failure = failureOf(*client, get(server.baseUrl()));
    EXPECT_THAT(failure.toStdString(), HasSubstr("certificate verify failed"));
    ASSERT_TRUE(server.waitAllClosed());
    EXPECT_EQ(server.bytesReceived, 0);
}

TEST_F(PinningTest, UnpinnedClientStillVerifiesTheChain) {
    TestServer trusted(pki.leaf());
    TestServer untrusted(pki.untrustedLeaf());
    HttpClient client;
    EXPECT_EQ(failureOf(client, get(trusted.baseUrl())), QString());
    EXPECT_THAT(failureOf(client, get(untrusted.baseUrl())).toStdString(), HasSubstr("certificate verify failed"));
    EXPECT_EQ(untrusted.bytesReceived, 0);
}

TEST_F(PinningTest, ProxyIsRefusedAndNothingIsSent) {
    // Qt never proxies loopback addresses, so the service is named by a host a proxy would serve.
    TestServer proxy;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    auto client = createPinnedHttpClient(TlsPinSet({pinWithPrefix(pki.leaf().leaf)}));
    const QString failure = failureOf(*client, get(QStringLiteral("https://service.example")));
    QWebSocket socket;
    const QUrl wsUrl(QStringLiteral("wss://service.example/v1/ws"));
    EXPECT_THROW(WebSocketTlsGuard::attach(socket, wsUrl, TlsPinSet({QStringLiteral("abc")})), TlsError);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    EXPECT_EQ(failure, QStringLiteral("TLS pinning does not support HTTP proxies"));
    EXPECT_EQ(proxy.connections, 0);
}

TEST_F(PinningTest, ApiClientNeedsPinsOnlyForHttps) {
    MemorySecretStore store;
    EXPECT_THROW(ApiClient(store, QStringLiteral("https://127.0.0.1:1"), {}), StateError);
    EXPECT_NO_THROW(ApiClient(store, QStringLiteral("http://127.0.0.1:1"), {}));
}

TEST_F(PinningTest, ApiClientWithWrongPinNeverSendsTheToken) {
    TestServer server(pki.leaf());
    MemorySecretStore store;
    ApiClient api(store, server.baseUrl(), {pinWithPrefix(pki.secondLeaf().leaf)});
    Session session{"u1", "alice", "Alice", "d1", "secret-token", false};
    try {
        runTask(api.fetchMe(session));
        FAIL() << "expected a failure";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 0);
        EXPECT_EQ(e.code(), QStringLiteral("http_error"));
        EXPECT_EQ(e.message(), QStringLiteral("certificate pin mismatch"));
    }
    ASSERT_TRUE(server.waitAllClosed());
    EXPECT_EQ(server.bytesReceived, 0);
}

// ---- a later connection of the same client ----

// The first connection reaches the pinned server, which takes the request and resets the
// connection; from then on the port answers with `rogue`. Qt sends the request again on a new
// connection, and later calls of a shared client open new connections too: each must be checked
// afresh, so the rogue server sees nothing.
class RetryTest : public PinningTest {
protected:
    TestServer server{pki.leaf()};
    MemorySecretStore store;

    void resetFirstThenServe(const TlsIdentity& rogue) {
        server.raw = [this, rogue](QSslSocket& socket, const TestRequest&) {
            if (server.requests.size() > 1) return false;
            server.setIdentity(rogue);
            socket.abort();
            return true;
        };
    }
    // Bytes that reached the server after its first connection.
    qint64 bytesAfterFirst() const {
        qint64 n = 0;
        for (qsizetype i = 1; i < server.bytesPerConnection.size(); ++i) n += server.bytesPerConnection[i];
        return n;
    }
};

TEST_F(RetryTest, ResentRequestNeverReachesAnUnpinnedServer) {
    const Session session{"u1", "alice", "Alice", "d1", "secret-token", false};
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(ApiClient&)> call;
    } cases[] = {
        {"fetchMe", [&](ApiClient& api) -> QCoro::Task<void> { co_await api.fetchMe(session); }},
        {"authVerify",
         [](ApiClient& api) -> QCoro::Task<void> { co_await api.authVerify(QStringLiteral("ch-1"), QStringLiteral("123456")); }},
        {"linkDevice",
         [](ApiClient& api) -> QCoro::Task<void> { co_await api.linkDevice(QStringLiteral("proof-1"), "\x05k", 7); }},
    };
    for (const auto& c : cases) {
        for (const TlsIdentity* rogue : {&pki.secondLeaf(), &pki.untrustedLeaf()}) {
            server.setIdentity(pki.leaf());
            server.requests.clear();
            server.bytesPerConnection.clear();
            server.connections = server.closed = 0;
            resetFirstThenServe(*rogue);
            ApiClient api(store, server.baseUrl(), {pinWithPrefix(pki.leaf().leaf)});
            EXPECT_THROW(runTask(c.call(api)), VelmorError) << c.name;
            ASSERT_TRUE(server.waitAllClosed());
            EXPECT_GE(server.connections, 2) << c.name << ": the request was not sent again";
            EXPECT_EQ(bytesAfterFirst(), 0) << c.name;
            EXPECT_EQ(server.requests.size(), 1) << c.name;
        }
    }
}

TEST_F(RetryTest, SharedClientChecksItsNextConnection) {
    ApiClient api(store, server.baseUrl(), {pinWithPrefix(pki.leaf().leaf)});
    server.handler = [](const TestRequest&) { return TestResponse::json(200, R"({"challenge_id":"c1"})"); };
    runTask(api.authConfig());
    ASSERT_TRUE(server.waitAllClosed());
    for (const TlsIdentity* rogue : {&pki.secondLeaf(), &pki.untrustedLeaf()}) {
        server.setIdentity(*rogue);
        const qint64 before = server.bytesReceived;
        EXPECT_THROW(runTask(api.authStart(QStringLiteral("email"), QStringLiteral("a@example.org"))), VelmorError);
        ASSERT_TRUE(server.waitAllClosed());
        EXPECT_EQ(server.bytesReceived, before);
    }
    // The pinned server is still reached through the same client.
    server.setIdentity(pki.leaf());
    EXPECT_EQ(runTask(api.authStart(QStringLiteral("email"), QStringLiteral("a@example.org"))).challengeId,
              QStringLiteral("c1"));
}

// ---- WebSocket ----

struct SocketOutcome {
    bool disconnected = false;
    std::optional<QString> refusal;
};

SocketOutcome openPinned(TestServer& server, const QStringList& pins) {
    QWebSocket socket;
    const QUrl url(QStringLiteral("wss://127.0.0.1:%1/v1/ws").arg(server.port()));
    const auto pinSet = httpClientForApiTls(url, pins);
    EXPECT_TRUE(pinSet.has_value());
    WebSocketTlsGuard* guard = WebSocketTlsGuard::attach(socket, url, *pinSet);
    SocketOutcome outcome;
    QObject::connect(&socket, &QWebSocket::disconnected, [&] { outcome.disconnected = true; });
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer secret-token");
    socket.open(request);
    EXPECT_TRUE(spinUntil([&] { return outcome.disconnected || !server.requests.isEmpty(); }));
    outcome.refusal = guard->failure();
    socket.abort();
    return outcome;
}

TEST_F(PinningTest, WebSocketWithWrongPinSendsNoUpgrade) {
    TestServer server(pki.leaf());
    server.handler = [](const TestRequest&) { return TestResponse::json(400, "{}"); };
    const SocketOutcome outcome = openPinned(server, {pinWithPrefix(pki.secondLeaf().leaf)});
    EXPECT_TRUE(outcome.disconnected);
    EXPECT_EQ(outcome.refusal, QStringLiteral("certificate pin mismatch"));
    ASSERT_TRUE(server.waitAllClosed());
    EXPECT_GE(server.connections, 1);
    EXPECT_EQ(server.bytesReceived, 0);
}

TEST_F(PinningTest, WebSocketWithUntrustedChainSendsNoUpgrade) {
    TestServer server(pki.untrustedLeaf());
    const SocketOutcome outcome = openPinned(server, {pinWithPrefix(pki.untrustedLeaf().leaf)});
    EXPECT_TRUE(outcome.disconnected);
    ASSERT_TRUE(outcome.refusal.has_value());
    EXPECT_THAT(outcome.refusal->toStdString(), HasSubstr("certificate verify failed"));
    ASSERT_TRUE(server.waitAllClosed());
    EXPECT_EQ(server.bytesReceived, 0);
}

TEST_F(PinningTest, WebSocketWithMatchingPinSendsTheUpgrade) {
    TestServer server(pki.secondLeaf());
    server.handler = [](const TestRequest&) { return TestResponse::json(400, "{}"); };
    const SocketOutcome outcome =
        openPinned(server, {pinWithPrefix(pki.leaf().leaf), pinWithPrefix(pki.secondLeaf().leaf)});
    EXPECT_EQ(outcome.refusal, std::nullopt);
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].target, "/v1/ws");
    EXPECT_EQ(server.requests[0].headers.value("authorization"), "Bearer secret-token");
}

// A socket opened again (a reconnect) after its pinned server took the upgrade: the port now
// answers with a rogue identity, and that handshake is checked afresh, so the rogue server never
// sees the bearer token.
TEST_F(PinningTest, WebSocketOpenedAgainChecksTheNextServer) {
    for (const TlsIdentity* rogue : {&pki.secondLeaf(), &pki.untrustedLeaf()}) {
        TestServer server(pki.leaf());
        server.handler = [](const TestRequest&) { return TestResponse::json(400, "{}"); };
        const QUrl url(QStringLiteral("wss://127.0.0.1:%1/v1/ws").arg(server.port()));
        QWebSocket socket;
        WebSocketTlsGuard* guard = WebSocketTlsGuard::attach(socket, url, *httpClientForApiTls(url, {pinWithPrefix(pki.leaf().leaf)}));
        bool disconnected = false;
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { disconnected = true; });
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Bearer secret-token");

        socket.open(request);
        ASSERT_TRUE(spinUntil([&] { return !server.requests.isEmpty(); }));
        EXPECT_EQ(server.requests[0].headers.value("authorization"), "Bearer secret-token");
        socket.abort();
        ASSERT_TRUE(server.waitAllClosed());
        const int connectionsBefore = server.connections;

        server.setIdentity(*rogue);
        disconnected = false;
        socket.open(request);
        EXPECT_TRUE(spinUntil([&] { return (disconnected && server.connections > connectionsBefore) || server.requests.size() > 1; }));
        socket.abort();
        ASSERT_TRUE(server.waitAllClosed());
        EXPECT_GT(server.connections, connectionsBefore);
        EXPECT_EQ(server.requests.size(), 1);
        qint64 after = 0;
        for (qsizetype i = 1; i < server.bytesPerConnection.size(); ++i) after += server.bytesPerConnection[i];
        EXPECT_EQ(after, 0);
        EXPECT_TRUE(guard->failure().has_value());
    }
}

TEST(WebSocketPins, OnlySecureSchemesArePinned) {
    EXPECT_EQ(httpClientForApiTls(QUrl(QStringLiteral("ws://127.0.0.1:1/v1/ws")), {}), std::nullopt);
    EXPECT_THROW(httpClientForApiTls(QUrl(QStringLiteral("wss://127.0.0.1:1/v1/ws")), {}), StateError);
    EXPECT_TRUE(httpClientForApiTls(QUrl(QStringLiteral("https://h")), {QStringLiteral("abc")}).has_value());
}

}  // namespace
