#include "auth/native_oauth.h"
#include "network/api_client.h"

#include "crypto/velmor_secure_storage.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/domain/text.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {


class DevServiceTest : public ::testing::Test {
protected:
    DevService& service = DevService::get();
    TempAppData appData;
    DesktopEncryptedFileSecretStore store{
        QDir(appData.path()).filePath(QStringLiteral("velmor_secrets/vault")),
        std::make_shared<platform::LinuxDataProtection>(appData.root().toStdString() + "/config/Velmor/dp.key", false),
        [](const QString& p) { platform::restrictOwner(p.toStdString()); }};
    ApiClient api{store, service.baseUrl, {service.pin}};
    static inline int counter = 0;

    // A fresh account signed up with an e-mail code.
    Session signUp(const QString& prefix) {
        const QString name = QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
        const AuthStartResult start = runTask(api.authStart("email", " " + name + "@example.org "));
        EXPECT_TRUE(start.devCode.has_value());
        const AuthVerifyResult proof = runTask(api.authVerify(start.challengeId, " " + start.devCode.value_or("") + " "));
        return runTask(api.registerAccount(proof.accountProof, prefix, QByteArray(33, '\x05'), 1234, name));
    }

    // The service's own log of requests to `path`, as "METHOD path?query status".
    QStringList logged(const QString& path) {
        HttpClient client;
        HttpRequest r;
        r.url = QUrl(service.baseUrl + QStringLiteral("/_dev/requests"));
        const auto body = parseJsonObject(runTask(client.send(r)).body);
        QStringList out;
        for (const auto& e : (*body)["requests"]) {
            const QString p = fromStd(e["path"].get<std::string>());
            if (p != path) continue;
            out.append(fromStd(e["method"].get<std::string>()) + " " + p + "?" + fromStd(e["query"].get<std::string>()) +
                       " " + QString::number(e["status"].get<int>()));
        }
        return out;
    }
    void devCall(const QByteArray& method, const QString& path, const OrderedJson& body) {
        HttpClient client;
        HttpRequest r;
        r.method = method;
        r.url = QUrl(service.baseUrl + path);
        r.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
        r.body = toJsonBytes(body);
        runTask(client.send(r));
    }
};

ApiException apiFailure(const std::function<void()>& call) {
    return test::thrownBy<ApiException>(call).value_or(ApiException(-1, {}, {}));
}

TEST_F(DevServiceTest, SignUpRestoreAndConflict) {
    const Session s = signUp("ann");
    EXPECT_EQ(runTask(api.loadSession()), s);
    const MeProfile me = runTask(api.fetchMe(s));
    EXPECT_EQ(me.displayName, QStringLiteral("ann"));
    ASSERT_EQ(me.devices.size(), 1);
    EXPECT_EQ(me.devices[0].id, s.deviceId);
    EXPECT_GT(me.maxUploadBytes, 0);
    EXPECT_EQ(runTask(api.updateDisplayName(s, "  Ann B  ")), QStringLiteral("Ann B"));

    const ApiException taken = apiFailure([&] { runTask(api.registerAccount({}, "x", QByteArray(33, 1), 1, s.username)); });
    EXPECT_EQ(taken.statusCode(), 409);
    EXPECT_EQ(taken.code(), QStringLiteral("conflict"));
    EXPECT_TRUE(taken.message().endsWith(QStringLiteral("use Link this device if the account already exists.")));
}

TEST_F(DevServiceTest, ErrorMapping) {
    const Session s = signUp("eve");
    Session wrong = s;
    wrong.deviceToken = QStringLiteral("not-a-token");
    EXPECT_EQ(apiFailure([&] { runTask(api.fetchMe(wrong)); }).statusCode(), 401);

    devCall("POST", "/_dev/fail", {{"path", "/v1/me"}, {"status", 500}, {"body", "<html>down</html>"}, {"count", 1}});
    const ApiException e = apiFailure([&] { runTask(api.fetchMe(s)); });
    EXPECT_EQ(e.statusCode(), 500);
    EXPECT_EQ(e.code(), QStringLiteral("http_error"));
    EXPECT_EQ(runTask(api.fetchMe(s)).displayName, QStringLiteral("eve"));
}

TEST_F(DevServiceTest, ConversationsEnvelopesAndSearch) {
    const Session a = signUp("amy");
    const Session b = signUp("bo");
    const OrderedJson dm = runTask(api.createDm(a, "@" + b.username.toUpper()));
    const QString cid = jsonString(dm, "id").value_or(QString());
    ASSERT_FALSE(cid.isEmpty());
    const auto list = runTask(api.listConversations(b));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(jsonString(list[0], "id"), cid);

    const QString envelopeId = QStringLiteral("7f1c2a5e-2b7d-4c1e-9a51-%1").arg(QCoreApplication::applicationPid(), 12, 10, QLatin1Char('0'));
    runTask(api.postEnvelope(a, QByteArray("\x01\x02\x03", 3), cid, envelopeId));
    bool duplicate = false;
    try {
        runTask(api.postEnvelope(a, QByteArray("\x01\x02\x03", 3), cid, envelopeId));
    } catch (...) {
        duplicate = isDuplicateEnvelopeError(std::current_exception());
    }
    EXPECT_TRUE(duplicate);
    const auto envelopes = runTask(api.listEnvelopes(b, cid));
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(jsonString(envelopes[0], "ciphertext"), QStringLiteral("AQID"));

    const auto hits = runTask(api.searchUsers(a, b.username.left(4)));
    EXPECT_FALSE(hits.isEmpty());
    runTask(api.searchUsers(a, "x+y&admin=1"));
    EXPECT_TRUE(logged("/v1/users/search").contains(QStringLiteral("GET /v1/users/search?q=x%2By%26admin%3D1 200")));
}

TEST_F(DevServiceTest, PushTokenAndMedia) {
    const Session s = signUp("max");
    runTask(api.registerPushToken(s, " velmor-dev-windows-abc "));
    const MediaUploadIntent intent = runTask(api.uploadIntent(s, "application/octet-stream", 4));
    runTask(api.putMediaContent(s, intent.mediaId, QByteArray("\x00\x01\x02\x03", 4)));
    EXPECT_EQ(runTask(api.getMediaContent(s, intent.mediaId)), QByteArray("\x00\x01\x02\x03", 4));
    EXPECT_EQ(runTask(api.fetchUserAvatar(s, s.userId)), std::nullopt);
}

TEST_F(DevServiceTest, GoogleSignInThroughTheFakeProvider) {
    QNetworkAccessManager browser;
    QByteArray page;
    bool pageDone = false;
    NativeOAuthConfig config;
    config.googleClientIds = service.oauthClientId;
    config.authorizationEndpoint = QUrl(service.googleAuthUrl);
    config.tokenEndpoint = QUrl(service.googleTokenUrl);
    config.clock = Clock::system();
    config.openBrowser = [&](const QUrl& url) {
        QNetworkRequest request(url);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(service.caFile));
        request.setSslConfiguration(tls);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            // Follow the provider's redirect to the loopback listener, as a browser does.
            const QUrl next = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            reply->deleteLater();
            QNetworkReply* back = browser.get(QNetworkRequest(reply->url().resolved(next)));
            QObject::connect(back, &QNetworkReply::finished, back, [&, back] {
                page = back->readAll();
                pageDone = true;
                back->deleteLater();
            });
        });
        return true;
    };
    NativeOAuth oauth(config);
    const OAuthIdToken token = runTask(oauth.signIn(QStringLiteral("google")));
    ASSERT_TRUE(spinUntil([&] { return pageDone; }));
    EXPECT_EQ(page, "<html><body>You can close this window and return to Velmor.</body></html>");
    const OrderedJson answer = runTask(api.authOAuth(token.idToken, QString(), QStringLiteral("google")));
    EXPECT_TRUE(jsonString(answer, "account_proof").has_value());
}

}  // namespace
