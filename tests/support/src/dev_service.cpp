#include "velmor/test/dev_service.h"

#include "velmor/domain/text.h"
#include "velmor/test/support.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <stdexcept>

namespace velmor::test {

QString DevService::python() {
    const QString chosen = qEnvironmentVariable("VELMOR_DEV_SERVICE_PYTHON");
    if (!chosen.isEmpty()) return chosen;
    if (QFile::exists(QStringLiteral("/usr/bin/python3"))) return QStringLiteral("/usr/bin/python3");
    return QStringLiteral("python3");
}

DevService::DevService() { start(0); }

void DevService::start(int onPort) {
    const QString ready = m_state.filePath(QStringLiteral("ready.json"));
    QFile::remove(ready);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(python(), {QStringLiteral(VELMOR_SOURCE_DIR "/tools/dev-service/launch.py"), QStringLiteral("--state"),
                               m_state.filePath(QStringLiteral("service")), QStringLiteral("--port"),
                               QString::number(onPort), QStringLiteral("--ready-file"), ready});
    if (!spinUntil([&] { return QFile::exists(ready) || m_process.state() == QProcess::NotRunning; },
                   std::chrono::seconds(30)) ||
        !QFile::exists(ready))
        throw std::runtime_error("the local service did not start");
    QFile f(ready);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable ready file");
    const auto info = parseJsonObject(f.readAll());
    if (!info) throw std::runtime_error("unreadable ready file");
    baseUrl = jsonString(*info, "base_url").value_or(QString());
    pin = jsonString(*info, "pin").value_or(QString());
    caFile = jsonString(*info, "ca_file").value_or(QString());
    oauthClientId = jsonString(*info, "oauth_client_id").value_or(QString());
    googleAuthUrl = jsonString(*info, "google_auth_url").value_or(QString());
    googleTokenUrl = jsonString(*info, "google_token_url").value_or(QString());
    port = static_cast<int>(jsonInt(*info, "port").value_or(0));
    stateDir = jsonString(*info, "state_dir").value_or(m_state.filePath(QStringLiteral("service")));
    qputenv("SSL_CERT_FILE", caFile.toLocal8Bit());
}

void DevService::stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) m_process.kill();
    m_process.waitForFinished(2000);
}

DevService::~DevService() { stop(); }

DevService& DevService::get() {
    static DevService service;
    return service;
}

QByteArray DevService::devCall(const QByteArray& method, const QString& path, const std::optional<OrderedJson>& body) {
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(baseUrl + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    request.setSslConfiguration(tls);
    QByteArray payload;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        payload = toJsonBytes(*body);
    }
    QNetworkReply* reply = nam.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return answer;
}

QStringList DevService::logged(const QString& path) {
    const auto body = parseJsonObject(devCall("GET", QStringLiteral("/_dev/requests")));
    QStringList out;
    if (!body || !body->contains("requests") || !(*body)["requests"].is_array()) return out;
    for (const auto& e : (*body)["requests"]) {
        const auto p = jsonString(e, "path");
        if (p != path) continue;
        out.append(jsonString(e, "method").value_or(QString()) + QLatin1Char(' ') + *p + QLatin1Char(' ') +
                   QString::number(jsonInt(e, "status").value_or(0)));
    }
    return out;
}

}  // namespace velmor::test
