#pragma once

#include "velmor/domain/errors.h"

#include <QList>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace velmor {

// A failure of the TLS layer of a service connection ("certificate pin mismatch").
class TlsError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

inline constexpr char kPinMismatch[] = "certificate pin mismatch";
inline constexpr char kProxyRefused[] = "TLS pinning does not support HTTP proxies";

// Trimmed, any-case "sha256/" prefix dropped, every "=" removed.
QString normalizeTlsPin(const QString& pin);

// The normalized pins a connection may present.
class TlsPinSet {
public:
    TlsPinSet() = default;
    explicit TlsPinSet(const QStringList& pins);
    bool contains(const QString& normalizedPin) const { return m_pins.contains(normalizedPin); }
    bool isEmpty() const { return m_pins.isEmpty(); }
    qsizetype size() const { return m_pins.size(); }

private:
    QSet<QString> m_pins;
};

// The normalized pin of a certificate: SHA-256 of its DER, standard Base64.
QString certificatePin(const QSslCertificate& certificate);
bool certificateMatchesPins(const QSslCertificate& certificate, const TlsPinSet& pins);

// The pin set of `pins`; fails with a StateError when there are none (HTTPS needs them).
TlsPinSet normalizedPinsOrThrowIfRequired(const QStringList& pins);

// Verifies a server's chain (leaf first) against the system CAs: those OpenSSL finds in its default
// paths (so SSL_CERT_FILE and SSL_CERT_DIR are honoured) and those of the platform's own root store
// (Windows), for TLS server use and for `host` (name or IP). Returns the reason on failure, nothing
// on success.
std::optional<QString> verifyChainAgainstSystemCas(const QList<QSslCertificate>& chain, const QString& host);
// The same against OpenSSL's default paths and the given roots (DER).
std::optional<QString> verifyChainAgainstCas(const QList<QSslCertificate>& chain, const QString& host,
                                             const QList<QByteArray>& extraRoots);

// The whole decision for one handshake: chain first, then (when given) the pins. Nothing means
// the connection may be used.
std::optional<QString> checkServerChain(const QList<QSslCertificate>& chain, const QString& host,
                                        const std::optional<TlsPinSet>& pins);

// Whether the application's proxy settings would send a connection to `url` through a proxy.
bool proxyWouldBeUsed(const QUrl& url);

}  // namespace velmor
