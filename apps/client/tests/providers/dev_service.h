#pragma once

#include "network/http_client.h"
#include "velmor/domain/text.h"
#include "velmor/test/support.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <stdexcept>

namespace velmor::test {

// The local service, started once per test binary in its own state folder, with its test switches.
struct DevService {
    QTemporaryDir state;
    QProcess process;
    QString baseUrl, pin, caFile, oauthClientId, googleAuthUrl, googleTokenUrl;

    // Debian's interpreter carries python3-aiohttp; a python3 earlier on PATH may not.
    static QString python() {
        const QString chosen = qEnvironmentVariable("VELMOR_DEV_SERVICE_PYTHON");
        if (!chosen.isEmpty()) return chosen;
        if (QFile::exists(QStringLiteral("/usr/bin/python3"))) return QStringLiteral("/usr/bin/python3");
        return QStringLiteral("python3");
    }

    DevService() {
        const QString ready = state.filePath(QStringLiteral("ready.json"));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(python(),
                      {QStringLiteral(VELMOR_SOURCE_DIR "/tools/dev-service/launch.py"), "--state",
                       state.filePath(QStringLiteral("service")), "--port", "0", "--ready-file", ready});
        if (!spinUntil([&] { return QFile::exists(ready) || process.state() == QProcess::NotRunning; },
                       std::chrono::seconds(30)) ||
            !QFile::exists(ready))
            throw std::runtime_error("the local service did not start");
        QFile f(ready);
        f.open(QIODevice::ReadOnly);
        const auto info = parseJsonObject(f.readAll());
        if (!info) throw std::runtime_error("unreadable ready file");
        baseUrl = jsonString(*info, "base_url").value_or(QString());
        pin = jsonString(*info, "pin").value_or(QString());
        caFile = jsonString(*info, "ca_file").value_or(QString());
        oauthClientId = jsonString(*info, "oauth_client_id").value_or(QString());
        googleAuthUrl = jsonString(*info, "google_auth_url").value_or(QString());
        googleTokenUrl = jsonString(*info, "google_token_url").value_or(QString());
        qputenv("SSL_CERT_FILE", caFile.toLocal8Bit());
    }
    ~DevService() {
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(2000);
    }
    static DevService& get() {
        static DevService service;
        return service;
    }

    // A call of a test switch (/_dev/...); returns the answer's body.
    QByteArray devCall(const QByteArray& method, const QString& path, const std::optional<OrderedJson>& body = {}) {
        HttpClient client;
        HttpRequest r;
        r.method = method;
        r.url = QUrl(baseUrl + path);
        if (body) {
            r.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
            r.body = toJsonBytes(*body);
        }
        return runTask(client.send(r)).body;
    }

    // The service's log of requests to `path`, as "METHOD path status".
    QStringList logged(const QString& path) {
        const auto body = parseJsonObject(devCall("GET", QStringLiteral("/_dev/requests")));
        QStringList out;
        if (!body) return out;
        for (const auto& e : (*body)["requests"]) {
            const QString p = fromStd(e["path"].get<std::string>());
            if (p != path) continue;
            out.append(fromStd(e["method"].get<std::string>()) + " " + p + " " + QString::number(e["status"].get<int>()));
        }
        return out;
    }
};

}  // namespace velmor::test
