#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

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

    QString baseUrl, pin, caFile, oauthClientId, googleAuthUrl, googleTokenUrl;
    int port = 0;

private:
    QTemporaryDir m_state;
    QProcess m_process;
};

}  // namespace velmor::test
