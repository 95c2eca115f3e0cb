#include "network/websocket_tls.h"

#include <QChildEvent>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>

namespace velmor {

std::optional<TlsPinSet> httpClientForApiTls(const QUrl& url, const QStringList& pins) {
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("wss")) return std::nullopt;
    return normalizedPinsOrThrowIfRequired(pins);
}

WebSocketTlsGuard* WebSocketTlsGuard::attach(QWebSocket& socket, const QUrl& url, const TlsPinSet& pins) {
    socket.setProxy(QNetworkProxy::NoProxy);
    if (proxyWouldBeUsed(url)) throw TlsError(QString::fromLatin1(kProxyRefused));
    QSslConfiguration tls = socket.sslConfiguration();
    tls.setCaCertificates({});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(tls);
    return new WebSocketTlsGuard(socket, url.host(), pins);
}

WebSocketTlsGuard::WebSocketTlsGuard(QWebSocket& socket, QString host, TlsPinSet pins)
    : QObject(&socket), m_socket(&socket), m_host(std::move(host)), m_pins(std::move(pins)) {
    connect(&socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) { onSslErrors(errors); });
    // Each open() makes a new TLS socket, a child of the QWebSocket.
    socket.installEventFilter(this);
}

bool WebSocketTlsGuard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_socket && event->type() == QEvent::ChildAdded) {
        // Still being constructed here; it is a TLS socket once the open() that made it returns,
        // long before its handshake can end.
        QPointer<QObject> child = static_cast<QChildEvent*>(event)->child();
        QMetaObject::invokeMethod(this, [this, child] {
            if (auto* connection = qobject_cast<QSslSocket*>(child.data())) watch(connection);
        }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void WebSocketTlsGuard::watch(QSslSocket* connection) {
    static const char* const kWatched = "velmorTlsWatched";
    if (connection->property(kWatched).toBool()) return;
    connection->setProperty(kWatched, true);
    // Direct: the check runs inside the signal, before anything written to the socket is sent.
    connect(connection, &QSslSocket::encrypted, this, [this, connection] {
        if (auto failure = checkServerChain(connection->peerCertificateChain(), m_host, m_pins)) {
            refuse(*failure);
            connection->abort();
        }
    }, Qt::DirectConnection);
}

void WebSocketTlsGuard::refuse(const QString& reason) {
    m_failure = reason;
    emit refused(reason);
}

void WebSocketTlsGuard::onSslErrors(const QList<QSslError>& errors) {
    if (!m_socket) return;
    // QWebSocket does not expose the peer's chain; its TLS socket (a child) has it during the
    // handshake. Without it nothing can be verified, so the connection is refused.
    // Only the socket of this handshake counts: a socket of an earlier connection may still wait
    // for its deletion, closed.
    QList<QSslCertificate> chain;
    QSslSocket* connection = nullptr;
    int live = 0;
    const auto sockets = m_socket->findChildren<QSslSocket*>();
    for (QSslSocket* s : sockets) {
        if (s->state() != QAbstractSocket::ConnectedState || s->isEncrypted()) continue;
        ++live;
        connection = s;
        chain = s->peerCertificateChain();
    }
    if (live != 1) {
        chain.clear();
        connection = nullptr;
    }
    std::optional<QString> failure = checkServerChain(chain, m_host, m_pins);
    if (!failure && connection) {
        m_failure.reset();
        watch(connection);
        // Only the errors of the chain just checked, and only for this connection: an ignore list
        // given to the QWebSocket would stay for every later open().
        connection->ignoreSslErrors(errors);
        return;
    }
    refuse(failure.value_or(QStringLiteral("certificate verify failed")));
}

}  // namespace velmor
