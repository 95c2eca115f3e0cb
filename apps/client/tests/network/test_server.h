#pragma once

#include "test_pki.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

#include <functional>
#include <optional>

namespace velmor::test {

struct TestRequest {
    QByteArray method;
    QByteArray target;                   // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
};

struct TestResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;

    static TestResponse json(int status, QByteArray body) { return {status, std::move(body), "application/json", {}}; }
};

// A small HTTP/1.1 server on 127.0.0.1 (TLS with a test identity, or plain), one request per
// connection. It records what reached it, down to the bytes received after the handshake.
class TestServer : public QTcpServer {
    Q_OBJECT
public:
    explicit TestServer(std::optional<TlsIdentity> tls = std::nullopt);

    quint16 port() const { return serverPort(); }
    QString baseUrl() const;
    void setIdentity(std::optional<TlsIdentity> tls) { m_tls = std::move(tls); }

    std::function<TestResponse(const TestRequest&)> handler;
    // Called first for every request; when it returns true it has dealt with the socket itself
    // (reset it, answered in its own way or left it waiting) and no answer is written.
    std::function<bool(QSslSocket& socket, const TestRequest&)> raw;

    QList<TestRequest> requests;
    int connections = 0;
    int closed = 0;
    qint64 bytesReceived = 0;  // application bytes, after decryption
    QList<qint64> bytesPerConnection;  // the same, per accepted connection in order

    // Spins until every accepted connection has closed.
    bool waitAllClosed();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onData(QSslSocket* socket);
    std::optional<TlsIdentity> m_tls;
};

}  // namespace velmor::test
