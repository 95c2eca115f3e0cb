#include "network/websocket_tls.h"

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
}

void WebSocketTlsGuard::onSslErrors(const QList<QSslError>& errors) {
    if (!m_socket) return;
    // QWebSocket does not expose the peer's chain; its TLS socket (a child) has it during the
    // handshake. Without it nothing can be verified, so the connection is refused.
    // Only the socket of this handshake counts: a socket of an earlier connection may still wait
    // for its deletion, closed.
    QList<QSslCertificate> chain;
    int live = 0;
    const auto sockets = m_socket->findChildren<QSslSocket*>();
    for (QSslSocket* s : sockets) {
        if (s->state() != QAbstractSocket::ConnectedState || s->isEncrypted()) continue;
        ++live;
        chain = s->peerCertificateChain();
    }
    if (live != 1) chain.clear();
    std::optional<QString> failure = checkServerChain(chain, m_host, m_pins);
    if (!failure) {
        m_failure.reset();
        // Only the errors of the chain just checked, never "ignore all" for later handshakes.
        m_socket->ignoreSslErrors(errors);
        return;
    }
    m_failure = failure;
    emit refused(*failure);
}

}  // namespace velmor
