#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "velmor/domain/text.h"

#include <optional>

namespace velmor::test {

// The local messaging service (tools/dev-service), started in its own state folder with a test CA;
// SSL_CERT_FILE points at that CA for the whole test process.
class DevService {
public:
    DevService();
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // One service for the whole test binary.
    static DevService& get();

    // Debian's interpreter carries python3-aiohttp; a python3 earlier on PATH may not.
    static QString python();

    // Stops the service; restart() brings it back on the same port and state (address, pin, data).
    void stop();
    void restart() { start(port); }

    // A call of a test switch (/_dev/...); returns the answer's body.
    QByteArray devCall(const QByteArray& method, const QString& path, const std::optional<OrderedJson>& body = {});
    // The service's log of requests to `path`, as "METHOD path status".
    QStringList logged(const QString& path);

    QString baseUrl, pin, caFile, oauthClientId, googleAuthUrl, googleTokenUrl, stateDir;
    int port = 0;

private:
    void start(int onPort);
    QTemporaryDir m_state;
    QProcess m_process;
};

}  // namespace velmor::test
