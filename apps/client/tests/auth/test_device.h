/*
 * Drives a real provider scope through sign-in with the network side of a browser replaced by two
 * requests. TestDevice fills in the options of its base and only then opens the scope, whose OAuth
 * configuration calls back into the device's own ScriptedBrowser. That browser fetches the
 * provider's answer and carries its redirect to the loopback listener. A test can close and reopen
 * a device over the same folder to play a restart.
 */
#pragma once

// One device of a sign-in test: its own vault, database and provider scope over the local service,
// with a manual clock and a scripted browser for the fake Google sign-in.
#include "auth/native_oauth.h"
#include "network/api_client.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <memory>

namespace velmor::test {

// A browser that follows the fake Google's redirect to the loopback listener, as a person's does.
class ScriptedBrowser {
public:
    explicit ScriptedBrowser(QString caFile) : m_caFile(std::move(caFile)) {}

    // Returns before either request has finished, so a test must spin the event loop until `page`
    // is filled.
    bool open(const QUrl& url) {
        ++opened;
        QNetworkRequest request(url);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(m_caFile));
        request.setSslConfiguration(tls);
        // The redirect is taken by hand, because the two hops differ: the first trusts the test's
        // CA file, the second is sent with default settings.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_net.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            const QUrl next = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            reply->deleteLater();
            // An answer without a redirect ends here and leaves `page` as it was.
            if (!next.isValid()) return;
            QNetworkReply* back = m_net.get(QNetworkRequest(reply->url().resolved(next)));
            QObject::connect(back, &QNetworkReply::finished, back, [this, back] {
                page = back->readAll();
                back->deleteLater();
            });
        });
        return true;
    }

    int opened = 0;
    QByteArray page;

private:
    QString m_caFile;
    QNetworkAccessManager m_net;
};

struct TestDevice : SignedInDevice {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScriptedBrowser browser;

    // The base must not open by itself: the clock, the browser and `m_google` do not exist yet
    // while its constructor runs, and the options below need them.
    TestDevice(DevService& s, QString f, bool googleConfigured = true)
        : SignedInDevice(s, std::move(f), {.vault = QStringLiteral("velmor_secrets/vault"), .waitForRestore = false, .openNow = false}),
          browser(s.caFile), m_google(googleConfigured) {
        options.clock = clock;
        // The lambdas keep `this`, so a device must stay where it was built.
        options.configure = [this](ProviderScopeConfig& config) {
            auto oauth = std::make_shared<NativeOAuthConfig>();
            oauth->googleClientIds = m_google ? service.oauthClientId : QString();
            oauth->authorizationEndpoint = QUrl(service.googleAuthUrl);
            oauth->tokenEndpoint = QUrl(service.googleTokenUrl);
            // The sign-in runs on real time, so advancing the device's manual clock does not
            // expire it.
            oauth->clock = Clock::system();
            oauth->openBrowser = [this](const QUrl& url) { return browser.open(url); };
            config.oauth = oauth;
        };
        open();
    }

    // The references belong to the current scope, so fetch them again after closing and reopening
    // the device.
    SessionController& session() { return scope->session(); }
    ApiClient& api() { return scope->apiClient(); }
    std::optional<Session> current() { return session().currentSession(); }
    // Reads the stored session, while `current` gives the one held in memory.
    std::optional<Session> saved() { return runTask(scope->apiClient().loadSession()); }

private:
    bool m_google;
};

}  // namespace velmor::test
