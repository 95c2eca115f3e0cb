#include "test_server.h"

#include "velmor/test/support.h"

namespace velmor::test {

TestServer::TestServer(std::optional<TlsIdentity> tls) : m_tls(std::move(tls)) {
    listen(QHostAddress::LocalHost, 0);
    handler = [](const TestRequest&) { return TestResponse::json(200, "{}"); };
}

QString TestServer::baseUrl() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port());
}

bool TestServer::waitAllClosed() {
    return spinUntil([this] { return closed >= connections; });
}

void TestServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setProperty("index", connections);
    ++connections;
    bytesPerConnection.append(0);
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        ++closed;
        socket->deleteLater();
    });
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onData(socket); });
    // A refused handshake may end in an error without a clean close.
    connect(socket, &QSslSocket::errorOccurred, this, [socket](QAbstractSocket::SocketError) { socket->abort(); });
    if (m_tls) {
        socket->setLocalCertificateChain(m_tls->chain);
        socket->setPrivateKey(m_tls->key);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->startServerEncryption();
    }
}

void TestServer::onData(QSslSocket* socket) {
    const QByteArray data = socket->readAll();
    bytesReceived += data.size();
    bytesPerConnection[socket->property("index").toInt()] += data.size();
    QByteArray buffer = socket->property("buffer").toByteArray() + data;
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    TestRequest request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() - headEnd - 4 < length) {
        socket->setProperty("buffer", buffer);
        return;
    }
    request.body = buffer.mid(headEnd + 4, length);
    socket->setProperty("buffer", QByteArray());
    requests.append(request);
    if (raw && raw(*socket, request)) return;

    const TestResponse response = handler(request);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    socket->disconnectFromHost();
}

}  // namespace velmor::test
