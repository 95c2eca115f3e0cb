#pragma once

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace velmor::test {

// A plain WebSocket server on 127.0.0.1 that records what reaches it and sends what it is told.
class LocalWsServer : public QObject {
public:
    struct Client {
        QPointer<QWebSocket> socket;
        QByteArray authorization;
        QString path;
        QStringList received;
    };

    LocalWsServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* s = m_server.nextPendingConnection()) {
                s->setParent(this);
                const int index = clients.size();
                clients.append({s, s->request().rawHeader("Authorization"), s->requestUrl().path(), {}});
                connect(s, &QWebSocket::textMessageReceived, this,
                        [this, index](const QString& text) { clients[index].received.append(text); });
            }
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    quint16 port() const { return m_server.serverPort(); }
    QWebSocket* last() const { return clients.isEmpty() ? nullptr : clients.last().socket.data(); }
    void close() { m_server.close(); }

    QList<Client> clients;

private:
    QWebSocketServer m_server{QStringLiteral("local"), QWebSocketServer::NonSecureMode};
};

// Accepts TCP connections and never answers: an opening to it never completes.
class SilentServer : public QTcpServer {
public:
    SilentServer() {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) held.append(s);
        });
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    QList<QPointer<QTcpSocket>> held;
};

}  // namespace velmor::test
