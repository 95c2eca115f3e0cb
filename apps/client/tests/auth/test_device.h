#pragma once

// One device of a sign-in test: its own vault, database and provider scope over the local service,
// with a manual clock and a scripted browser for the fake Google sign-in.
#include "auth/native_oauth.h"
#include "crypto/velmor_secure_storage.h"
#include "network/api_client.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/dev_service.h"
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

    bool open(const QUrl& url) {
        ++opened;
        QNetworkRequest request(url);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(m_caFile));
        request.setSslConfiguration(tls);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_net.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            const QUrl next = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            reply->deleteLater();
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

struct TestDevice {
    DevService& service;
    QString folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScriptedBrowser browser;
    std::unique_ptr<DesktopEncryptedFileSecretStore> store;
    std::unique_ptr<ProviderScope> scope;

    TestDevice(DevService& s, QString f, bool googleConfigured = true)
        : service(s), folder(std::move(f)), browser(s.caFile), m_google(googleConfigured) {
        QDir().mkpath(folder);
        open(service.baseUrl);
    }
    ~TestDevice() { close(); }

    void open(const QString& apiBase) {
        store = std::make_unique<DesktopEncryptedFileSecretStore>(
            QDir(folder).filePath(QStringLiteral("velmor_secrets/vault")),
            std::make_shared<platform::LinuxDataProtection>(folder.toStdString() + "/dp.key", false),
            [](const QString& p) { platform::restrictOwner(p.toStdString()); });
        ProviderScopeConfig config;
        config.apiBase = apiBase;
        config.tlsPins = {service.pin};
        config.appDataFolder = folder;
        config.secrets = store.get();
        config.clock = clock;
        auto oauth = std::make_shared<NativeOAuthConfig>();
        oauth->googleClientIds = m_google ? service.oauthClientId : QString();
        oauth->authorizationEndpoint = QUrl(service.googleAuthUrl);
        oauth->tokenEndpoint = QUrl(service.googleTokenUrl);
        oauth->clock = Clock::system();
        oauth->openBrowser = [this](const QUrl& url) { return browser.open(url); };
        config.oauth = oauth;
        scope = std::make_unique<ProviderScope>(config);
    }
    void close() {
        if (scope) runTask(scope->dispose());
        scope.reset();
        store.reset();
    }
    // Closes everything and opens it again, as a restart of the program does; waits for the restore.
    void restart(std::optional<QString> apiBase = std::nullopt) {
        close();
        open(apiBase.value_or(service.baseUrl));
        runTask(session().whenRestored());
    }

    SessionController& session() { return scope->session(); }
    ApiClient& api() { return scope->apiClient(); }
    std::optional<Session> current() { return session().currentSession(); }
    std::optional<Session> saved() { return runTask(scope->apiClient().loadSession()); }

private:
    bool m_google;
};

}  // namespace velmor::test
