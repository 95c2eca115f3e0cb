/*
 * Runs Google sign-in from end to end inside one process, with a fake provider and a network
 * manager in the part of the browser. `signIn` hands its URL to `openBrowser`, the provider
 * redirects to the loopback listener with the query that `authorize` returns, and the code is then
 * exchanged at /token for `tokenAnswer`. A test changes these hooks or the config first, then
 * builds a NativeOAuth and compares the recorded requests, the page shown and the failure text.
 * Many tests end by binding the redirect port, which proves that the listener is gone. Deadlines
 * are tested with a manual clock, so no test waits for them in real time.
 */
#include "auth/native_oauth.h"

#include "test_pki.h"
#include "test_server.h"
#include "velmor/test/support.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// The two pages are compared byte for byte with what the listener sends, so a change of its
// wording must be made here too.
const QByteArray kDonePage = "<html><body>You can close this window and return to Velmor.</body></html>";
const QByteArray kFailedPage = "<html><body>Sign-in did not complete. You can close this window.</body></html>";

// A fake provider on a plain loopback server and a scripted browser that follows its redirect.
class NativeOAuthTest : public ::testing::Test {
protected:
    TestServer provider;
    QNetworkAccessManager browser;
    // `redirectPort` reads the port from this URL, so a test that replaces `openBrowser` must set
    // it before it asks for the port.
    QUrl opened;
    QByteArray pageShown;
    bool pageDone = false;
    // What the provider does with an authorization request: the redirect's query.
    std::function<QString(const QUrlQuery&)> authorize = [](const QUrlQuery& q) {
        return QStringLiteral("code=auth-code-1&state=") + q.queryItemValue(QStringLiteral("state"));
    };
    TestResponse tokenAnswer = TestResponse::json(200, R"({"id_token":"id-token-1","access_token":"a"})");
    QUrlQuery lastAuthorization;
    QList<QPair<QString, QString>> tokenForm;

    void SetUp() override {
        provider.handler = [this](const TestRequest& r) {
            // The authorization target carries a query, so it is matched by its beginning, while
            // the exchange is a form post to the bare path.
            if (r.target.startsWith("/o/oauth2/v2/auth")) {
                lastAuthorization = QUrlQuery(QUrl(QString::fromLatin1(r.target)).query());
                const QString redirect = lastAuthorization.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
                TestResponse resp{302, {}, "text/plain", {}};
                resp.headers.append({"Location", (redirect + QStringLiteral("?") + authorize(lastAuthorization)).toUtf8()});
                return resp;
            }
            if (r.target == "/token") {
                // Keeps the form fields decoded and in the order they were sent, so that tests can
                // address them by index.
                tokenForm = QUrlQuery(QString::fromLatin1(r.body)).queryItems(QUrl::FullyDecoded);
                return tokenAnswer;
            }
            return TestResponse::json(404, "{}");
        };
    }

    NativeOAuthConfig config() {
        NativeOAuthConfig c;
        // The list starts with a blank entry and has spaces around the names. The first usable
        // entry after trimming is client-1.apps, which SignInWithPkce expects as the client id.
        c.googleClientIds = QStringLiteral(" , client-1.apps ,client-2");
        c.authorizationEndpoint = QUrl(provider.baseUrl() + QStringLiteral("/o/oauth2/v2/auth"));
        c.tokenEndpoint = QUrl(provider.baseUrl() + QStringLiteral("/token"));
        c.clock = Clock::system();
        c.openBrowser = [this](const QUrl& url) {
            opened = url;
            // The manager follows the provider's redirect by itself, so the reply that finishes
            // holds the listener's page, not the provider's 302. `openBrowser` returns before
            // that: true only says that a browser was started.
            QNetworkReply* reply = browser.get(QNetworkRequest(url));
            QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
                pageShown = reply->readAll();
                pageDone = true;
                reply->deleteLater();
            });
            return true;
        };
        return c;
    }

    quint16 redirectPort() const {
        return QUrl(QUrlQuery(opened.query()).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port();
    }
    // Tries to listen on the port itself. The probe closes when it goes out of scope, so asking
    // does not keep the port taken.
    static bool portIsFree(quint16 port) {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, port);
    }
    // Turns a failed sign-in into its message, so that a table of cases can compare texts. The
    // marker returned on success differs from each expected message; an exception of another type
    // is not caught and fails the test.
    QString failureOf(NativeOAuth& oauth) {
        try {
            runTask(oauth.signIn(QStringLiteral("google")));
        } catch (const VelmorError& e) {
            return e.messageText();
        }
        return QStringLiteral("<no failure>");
    }
};

TEST_F(NativeOAuthTest, SignInWithPkce) {
    NativeOAuth oauth(config());
    const OAuthIdToken token = runTask(oauth.signIn(QStringLiteral("google")));
    EXPECT_EQ(token.idToken, QStringLiteral("id-token-1"));
    // The token comes back without a nonce, which is reported as no value rather than an empty
    // string.
    EXPECT_EQ(token.nonce, std::nullopt);

    // The authorization request, in order.
    QStringList names;
    // Read from the URL given to the browser, so this pins both the set of parameters and their
    // order.
    for (const auto& [k, v] : QUrlQuery(opened.query()).queryItems()) names.append(k);
    EXPECT_EQ(names, (QStringList{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                  "code_challenge_method", "state"}));
    const QUrlQuery& q = lastAuthorization;
    EXPECT_EQ(q.queryItemValue("client_id"), QStringLiteral("client-1.apps"));
    EXPECT_EQ(q.queryItemValue("scope", QUrl::FullyDecoded), QStringLiteral("openid email profile"));
    EXPECT_EQ(q.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
    const QString redirect = q.queryItemValue("redirect_uri", QUrl::FullyDecoded);
    // The port comes from the same URL, so this line checks the rest: plain http, the numeric
    // loopback address and the root path.
    EXPECT_EQ(redirect, QStringLiteral("http://127.0.0.1:%1/").arg(redirectPort()));

    // The exchange proves the verifier behind the challenge.
    ASSERT_EQ(tokenForm.size(), 5);
    EXPECT_EQ(tokenForm[0], qMakePair(QStringLiteral("client_id"), QStringLiteral("client-1.apps")));
    EXPECT_EQ(tokenForm[1], qMakePair(QStringLiteral("code"), QStringLiteral("auth-code-1")));
    EXPECT_EQ(tokenForm[2].first, QStringLiteral("code_verifier"));
    // The fake provider does not compare the two values, so the test does. Hashing the verifier
    // sent with the exchange must give the challenge sent earlier with the authorization request.
    EXPECT_EQ(NativeOAuth::codeChallenge(tokenForm[2].second), q.queryItemValue("code_challenge"));
    EXPECT_EQ(tokenForm[3], qMakePair(QStringLiteral("grant_type"), QStringLiteral("authorization_code")));
    EXPECT_EQ(tokenForm[4], qMakePair(QStringLiteral("redirect_uri"), redirect));
    // The redirect goes to the listener and not to the provider, so the provider's last request is
    // the exchange.
    EXPECT_EQ(provider.requests.last().headers.value("content-type"), "application/x-www-form-urlencoded");

    // The token may arrive before the browser has read its page, so the page is waited for before
    // it is compared.
    ASSERT_TRUE(spinUntil([&] { return pageDone; }));
    EXPECT_EQ(pageShown, kDonePage);
    EXPECT_TRUE(portIsFree(redirectPort()));
}

TEST_F(NativeOAuthTest, RedirectsThatDoNotComplete) {
    // Each redirect echoes the right state, so the listener takes it as the answer to this
    // sign-in, and the outcome depends on the error or code alone. An empty code and a missing one
    // give the same message.
    struct Case {
        std::function<QString(const QUrlQuery&)> redirect;
        QString failure;
    } cases[] = {
        {[](const QUrlQuery& q) { return "error=access_denied&state=" + q.queryItemValue("state"); },
         QStringLiteral("Sign-in canceled")},
        {[](const QUrlQuery& q) { return "error=server_error&state=" + q.queryItemValue("state"); },
         QStringLiteral("Google sign-in was refused.")},
        {[](const QUrlQuery& q) { return "code=&state=" + q.queryItemValue("state"); },
         QStringLiteral("Google sign-in did not return a code.")},
        {[](const QUrlQuery& q) { return "state=" + q.queryItemValue("state"); },
         QStringLiteral("Google sign-in did not return a code.")},
    };
    for (const auto& c : cases) {
        authorize = c.redirect;
        // The fixture is shared by the cases, so what the last one recorded is cleared. Otherwise
        // an old `pageDone` would end the wait below too early.
        pageDone = false;
        tokenForm.clear();
        NativeOAuth oauth(config());
        EXPECT_EQ(failureOf(oauth), c.failure);
        ASSERT_TRUE(spinUntil([&] { return pageDone; }));
        EXPECT_EQ(pageShown, kFailedPage) << c.failure.toStdString();
        // No form arrived at /token: without a code the exchange is not attempted.
        EXPECT_TRUE(tokenForm.isEmpty());
        EXPECT_TRUE(portIsFree(redirectPort()));
    }
}

// Another local program reaches the listener before the browser does: its requests are answered
// and dropped, and the sign-in completes with the real redirect.
TEST_F(NativeOAuthTest, RequestsThatAreNotTheRedirectAreIgnored) {
    struct Intruder {
        QByteArray method;
        QString target;
        QByteArray page;  // what it is answered
    };
    // Two kinds of stray request. A GET of the root path with a missing or forged state is shown
    // the failure page. A wrong method or path gets an empty body even with the true state, which
    // replaces %1 below.
    const QList<Intruder> intruders = {
        {"GET", QStringLiteral("/favicon.ico"), QByteArray()},
        {"GET", QStringLiteral("/?code=evil"), kFailedPage},
        {"GET", QStringLiteral("/?code=evil&state=forged"), kFailedPage},
        {"GET", QStringLiteral("/?error=access_denied&state=forged"), kFailedPage},
        {"POST", QStringLiteral("/?code=evil&state=%1"), QByteArray()},
        {"GET", QStringLiteral("/callback?code=evil&state=%1"), QByteArray()},
    };
    QList<QByteArray> answers;
    NativeOAuthConfig c = config();
    // Keeps the fixture's browser before the hook is replaced, so that the real redirect can still
    // be made afterwards.
    const auto follow = c.openBrowser;
    c.openBrowser = [&, follow](const QUrl& url) {
        opened = url;
        const QString state = QUrlQuery(url.query()).queryItemValue(QStringLiteral("state"));
        // The replies finish after this hook has returned, so the counter is shared between their
        // handlers instead of living on the stack. `url` is copied into them for the same reason.
        auto pending = std::make_shared<int>(intruders.size());
        for (const Intruder& in : intruders) {
            QString target = in.target;
            // Only targets with a marker are filled in, since QString::arg logs a warning when
            // there is nothing to replace.
            if (target.contains(QLatin1String("%1"))) target = target.arg(state);
            QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(redirectPort()) + target));
            QNetworkReply* reply = browser.sendCustomRequest(req, in.method, QByteArray("x"));
            QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply, pending, url, follow] {
                answers.append(reply->readAll());
                reply->deleteLater();
                // Only then does the person's browser come back.
                if (--*pending == 0) follow(url);
            });
        }
        return true;
    };
    NativeOAuth oauth(c);
    const OAuthIdToken token = runTask(oauth.signIn(QStringLiteral("google")));
    EXPECT_EQ(token.idToken, QStringLiteral("id-token-1"));
    ASSERT_EQ(tokenForm.size(), 5);
    // The code exchanged is the provider's, not the "evil" one that four of the strays carried
    // with a missing, forged or misplaced state.
    EXPECT_EQ(tokenForm[1], qMakePair(QStringLiteral("code"), QStringLiteral("auth-code-1")));
    ASSERT_EQ(answers.size(), intruders.size());
    // The replies may finish in any order, so each expected page is looked for in the list instead
    // of being compared by position.
    for (const Intruder& in : intruders) EXPECT_TRUE(answers.contains(in.page)) << in.target.toStdString();
    ASSERT_TRUE(spinUntil([&] { return pageDone; }));
    EXPECT_EQ(pageShown, kDonePage);
}

TEST_F(NativeOAuthTest, CancelIsItsOwnKind) {
    authorize = [](const QUrlQuery& q) { return "error=access_denied&state=" + q.queryItemValue("state"); };
    NativeOAuth oauth(config());
    // `failureOf` sees only the message. This checks the type, by which a caller can tell a
    // person's refusal from a real failure.
    EXPECT_THROW(runTask(oauth.signIn(QStringLiteral("google"))), OAuthCanceled);
}

// The cases are a refused exchange, a successful answer that is not a JSON object, an empty ID
// token and a missing one. The first two count as a failed exchange, the others as an answer
// without a token.
TEST_F(NativeOAuthTest, TokenAnswers) {
    struct Case {
        TestResponse answer;
        QString failure;
    } cases[] = {
        {TestResponse::json(400, R"({"error":"invalid_grant"})"), QStringLiteral("Google token exchange failed.")},
        {TestResponse::json(200, "[1]"), QStringLiteral("Google token exchange failed.")},
        {TestResponse::json(200, R"({"id_token":""})"), QStringLiteral("Google did not return an ID token.")},
        {TestResponse::json(200, R"({"access_token":"a"})"), QStringLiteral("Google did not return an ID token.")},
    };
    for (const auto& c : cases) {
        tokenAnswer = c.answer;
        NativeOAuth oauth(config());
        EXPECT_EQ(failureOf(oauth), c.failure);
        EXPECT_TRUE(portIsFree(redirectPort()));
    }
}

TEST_F(NativeOAuthTest, ResentExchangeNeverReachesAnUntrustedServer) {
    const TestPki& pki = TestPki::shared();
    TestServer tokens(pki.leaf());
    // The first connection takes the exchange and resets; the retry meets a server of another CA.
    tokens.raw = [&](QSslSocket& socket, const TestRequest&) {
        // The identity changes before the connection is dropped, so the next connection is already
        // offered the other certificate.
        tokens.setIdentity(pki.untrustedLeaf());
        socket.abort();
        return true;
    };
    NativeOAuthConfig c = config();
    c.tokenEndpoint = QUrl(tokens.baseUrl() + QStringLiteral("/token"));
    NativeOAuth oauth(c);
    // Only that it fails matters here; the wording is left open.
    EXPECT_NE(failureOf(oauth), QStringLiteral("<no failure>"));
    // The byte counts are final only after the connections have closed.
    ASSERT_TRUE(tokens.waitAllClosed());
    // Without a second connection the loop below would have nothing to check and would pass for no
    // reason.
    ASSERT_GE(tokens.connections, 2) << "the exchange was not sent again";
    // Index 0 is the first connection, which did receive the exchange. From index 1 on not one
    // byte of a request may arrive, so the code and verifier stay off those connections.
    for (qsizetype i = 1; i < tokens.bytesPerConnection.size(); ++i) EXPECT_EQ(tokens.bytesPerConnection[i], 0);
    EXPECT_EQ(tokens.requests.size(), 1);
}

TEST_F(NativeOAuthTest, SilentTokenEndpointEndsWithinTheExchangeDeadline) {
    TestServer tokens;
    tokens.raw = [](QSslSocket&, const TestRequest&) { return true; };  // takes the exchange, never answers
    // Time moves only when the test advances it, so the deadline is reached without waiting.
    auto clock = std::make_shared<ManualClock>();
    NativeOAuthConfig c = config();
    c.clock = clock;
    c.tokenEndpoint = QUrl(tokens.baseUrl() + QStringLiteral("/token"));
    NativeOAuth oauth(c);
    // Has three states: no value while the sign-in runs, an empty string after a success, and the
    // message after a failure.
    std::optional<QString> failure;
    // The coroutine uses the lambda's captures after it suspends, so the lambda must be a named
    // local that outlives the task.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await oauth.signIn(QStringLiteral("google"));
            failure = QString();
        } catch (const VelmorError& e) {
            failure = e.messageText();
        }
    };
    auto task = run();
    // The exchange must have reached the server before the clock moves. Otherwise the advance
    // would count against the wait for the redirect.
    ASSERT_TRUE(spinUntil([&] { return tokens.requests.size() == 1; }));
    clock->advance(9s);
    // Gives an expired timer the chance to run, so that the check below really shows that 9
    // seconds are not too long.
    QCoreApplication::processEvents();
    EXPECT_FALSE(failure.has_value());
    // A whole deadline on top of the 9 seconds, so it has surely passed whatever its configured
    // length.
    clock->advance(c.tokenExchangeDeadline);
    ASSERT_TRUE(spinUntil([&] { return failure.has_value(); }));
    EXPECT_FALSE(failure->isEmpty());
    EXPECT_TRUE(portIsFree(redirectPort()));
}

TEST_F(NativeOAuthTest, NoRedirectTimesOutAndFreesThePort) {
    auto clock = std::make_shared<ManualClock>();
    NativeOAuthConfig c = config();
    c.clock = clock;
    c.openBrowser = [this](const QUrl& url) {
        opened = url;
        return true;  // the person never comes back
    };
    NativeOAuth oauth(c);
    bool failed = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await oauth.signIn(QStringLiteral("google"));
        } catch (const OAuthTimeout&) {
            failed = true;
        }
    };
    auto task = run();
    // The task runs up to its first suspension when it is called, so the browser hook has already
    // been used without spinning the event loop.
    ASSERT_FALSE(opened.isEmpty());
    const quint16 port = redirectPort();
    EXPECT_FALSE(portIsFree(port));
    // Checks the limit from both sides: after 179 seconds the sign-in still waits, and one second
    // more makes it 180 and ends it.
    clock->advance(179s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(failed);
    clock->advance(1s);
    ASSERT_TRUE(spinUntil([&] { return failed; }));
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(NativeOAuthTest, ConfigurationAndBrowserFailures) {
    NativeOAuthConfig none = config();
    // The list is not empty but has no name left after trimming, so Google counts as not
    // configured and `signIn` fails with its own message.
    none.googleClientIds = QStringLiteral(" , ");
    NativeOAuth unconfigured(none);
    EXPECT_FALSE(unconfigured.googleAvailable());
    EXPECT_EQ(failureOf(unconfigured), QStringLiteral("Google sign-in is not configured on this build."));

    NativeOAuthConfig noBrowser = config();
    noBrowser.openBrowser = [](const QUrl&) { return false; };
    NativeOAuth oauth(noBrowser);
    // Availability depends on the configuration, not on the browser: Google is available here
    // although opening it will fail.
    EXPECT_TRUE(oauth.available(QStringLiteral("google")));
    EXPECT_FALSE(oauth.available(QStringLiteral("apple")));
    EXPECT_EQ(failureOf(oauth), QStringLiteral("Could not open Google sign-in in a browser."));

    NativeOAuthConfig preferred = config();
    // A loopback client id takes precedence over the list from `config()` and is trimmed as well.
    preferred.loopbackClientId = QStringLiteral(" loopback-client ");
    NativeOAuth withLoopbackId(preferred);
    runTask(withLoopbackId.signIn(QStringLiteral("google")));
    EXPECT_EQ(lastAuthorization.queryItemValue("client_id"), QStringLiteral("loopback-client"));
}

TEST(NativeOAuthNonce, LengthsAndAlphabet) {
    const QString& alphabet = NativeOAuth::nonceAlphabet();
    ASSERT_EQ(alphabet.size(), 64);
    EXPECT_FALSE(alphabet.contains(QLatin1Char('W')));
    for (int n : {48, 24, 32}) {
        const QString nonce = NativeOAuth::randomNonce(n);
        EXPECT_EQ(nonce.size(), n);
        for (QChar ch : nonce) EXPECT_TRUE(alphabet.contains(ch));
    }
    // Two draws of 48 characters out of 64 practically cannot be equal, so a match would mean that
    // the generator repeats itself.
    EXPECT_NE(NativeOAuth::randomNonce(48), NativeOAuth::randomNonce(48));
    const QString challenge = NativeOAuth::codeChallenge(NativeOAuth::randomNonce(48));
    // A SHA-256 digest has 32 bytes. Base64 makes 44 characters of them, the last one padding, and
    // without it 43 remain.
    EXPECT_EQ(challenge.size(), 43);
    EXPECT_FALSE(challenge.contains(QLatin1Char('=')));
    // RFC 7636 appendix B.
    EXPECT_EQ(NativeOAuth::codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

}  // namespace
