#pragma once

#include "network/tls_pinning.h"

#include <QObject>
#include <QList>
#include <QPointer>
#include <QSslError>
#include <QUrl>

#include <optional>

class QSslSocket;
class QWebSocket;

namespace velmor {

// The pin set for a connection to `url`: for "https" and "wss" the pins (a StateError when there
// are none), for any other scheme nothing (the caller connects unpinned).
std::optional<TlsPinSet> httpClientForApiTls(const QUrl& url, const QStringList& pins);

// Pins one QWebSocket, for every connection it opens. The socket's own CA list is emptied, so every
// handshake stops in sslErrors; there the chain is verified against the system CAs and the leaf
// against the pins, and only then are the errors of that one connection ignored. Once encrypted,
// every connection is checked again (also one that raised no errors), and a refused one is aborted
// there. The upgrade request (which carries the bearer token) is written only after that, so a
// refused server never sees it. A refused socket reports error() and disconnected() like any lost
// connection.
class WebSocketTlsGuard : public QObject {
    Q_OBJECT
public:
    // Call before socket.open(). Throws TlsError when a proxy would carry the connection; the
    // socket is set to use no proxy in any case. The guard is a child of the socket.
    static WebSocketTlsGuard* attach(QWebSocket& socket, const QUrl& url, const TlsPinSet& pins);

    // Why the last handshake was refused, if it was.
    std::optional<QString> failure() const { return m_failure; }

signals:
    void refused(const QString& reason);

private:
    WebSocketTlsGuard(QWebSocket& socket, QString host, TlsPinSet pins);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void onSslErrors(const QList<QSslError>& errors);
    // Checks each connection of the socket again once its handshake is done.
    void watch(QSslSocket* connection);
    void refuse(const QString& reason);

    QPointer<QWebSocket> m_socket;
    QString m_host;
    TlsPinSet m_pins;
    std::optional<QString> m_failure;
};

}  // namespace velmor
