#include "network/tls_pinning.h"

#include "velmor/platform/system_roots.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmor {

QString normalizeTlsPin(const QString& pin) {
    QString p = pin.trimmed();
    if (p.startsWith(QLatin1String("sha256/"), Qt::CaseInsensitive)) p = p.mid(7);
    p.remove(QLatin1Char('='));
    return p;
}

TlsPinSet::TlsPinSet(const QStringList& pins) {
    for (const QString& pin : pins) {
        const QString n = normalizeTlsPin(pin);
        if (!n.isEmpty()) m_pins.insert(n);
    }
}

QString certificatePin(const QSslCertificate& certificate) {
    const QByteArray digest = QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
    return normalizeTlsPin(QString::fromLatin1(digest.toBase64()));
}

bool certificateMatchesPins(const QSslCertificate& certificate, const TlsPinSet& pins) {
    if (certificate.isNull()) return false;
    return pins.contains(certificatePin(certificate));
}

TlsPinSet normalizedPinsOrThrowIfRequired(const QStringList& pins) {
    TlsPinSet set(pins);
    if (set.isEmpty())
        throw StateError(QStringLiteral("HTTPS in production requires certificate pins in VELMOR_TLS_PINS"));
    return set;
}

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

X509* toX509(const QSslCertificate& certificate) {
    const QByteArray der = certificate.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return d2i_X509(nullptr, &p, der.size());
}

}  // namespace

std::optional<QString> verifyChainAgainstSystemCas(const QList<QSslCertificate>& chain, const QString& host) {
    QList<QByteArray> roots;
    for (const platform::DerCertificate& der : platform::systemRootCertificates())
        roots.append(QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size())));
    return verifyChainAgainstCas(chain, host, roots);
}

std::optional<QString> verifyChainAgainstCas(const QList<QSslCertificate>& chain, const QString& host,
                                             const QList<QByteArray>& extraRoots) {
    if (chain.isEmpty() || chain.first().isNull()) return QStringLiteral("no server certificate");
    if (host.isEmpty()) return QStringLiteral("no host to verify the certificate for");

    std::unique_ptr<X509, X509Free> leaf(toX509(chain.first()));
    if (!leaf) return QStringLiteral("unreadable server certificate");
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!untrusted) return QStringLiteral("out of memory");
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509* c = toX509(chain.at(i));
        if (!c) return QStringLiteral("unreadable certificate in the server's chain");
        if (sk_X509_push(untrusted.get(), c) <= 0) {
            X509_free(c);
            return QStringLiteral("out of memory");
        }
    }

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx) return QStringLiteral("out of memory");
    X509_STORE_set_default_paths(store.get());
    for (const QByteArray& der : extraRoots) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
        std::unique_ptr<X509, X509Free> root(d2i_X509(nullptr, &p, der.size()));
        // An unreadable entry of the system's store is skipped; a duplicate is harmless.
        if (root) X509_STORE_add_cert(store.get(), root.get());
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return QStringLiteral("certificate verification could not start");

    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray hostBytes = host.toUtf8();
    QHostAddress address;
    const bool isAddress = address.setAddress(host);
    const int hostSet = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, hostBytes.constData())
                                  : X509_VERIFY_PARAM_set1_host(param, hostBytes.constData(), hostBytes.size());
    if (hostSet != 1) return QStringLiteral("certificate verification could not start");

    if (X509_verify_cert(ctx.get()) == 1) return std::nullopt;
    const int err = X509_STORE_CTX_get_error(ctx.get());
    return QStringLiteral("certificate verify failed: ") + QString::fromUtf8(X509_verify_cert_error_string(err));
}

std::optional<QString> checkServerChain(const QList<QSslCertificate>& chain, const QString& host,
                                        const std::optional<TlsPinSet>& pins) {
    // An untrusted chain is refused before the pins are looked at.
    if (auto failure = verifyChainAgainstSystemCas(chain, host)) return failure;
    if (pins && !certificateMatchesPins(chain.first(), *pins)) return QString::fromLatin1(kPinMismatch);
    return std::nullopt;
}

bool proxyWouldBeUsed(const QUrl& url) {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    if (proxies.isEmpty()) return false;
    const auto type = proxies.first().type();
    return type != QNetworkProxy::NoProxy && type != QNetworkProxy::DefaultProxy;
}

}  // namespace velmor
