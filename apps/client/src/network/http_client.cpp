#include "network/http_client.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <QCoroNetworkReply>

namespace velmor {

HttpClientError::HttpClientError(Kind kind, const QString& message, int statusCode, QByteArray body)
    : VelmorError(message), m_kind(kind), m_statusCode(statusCode), m_body(std::move(body)) {}

namespace {

const char kTlsFailureProperty[] = "velmorTlsFailure";

// Aborts a reply that stalls: while connecting, while sending its body, and between chunks of the
// answer, each phase with its own limit.
class ReplyWatchdog : public QObject {
public:
    enum class Phase { connecting, sending, receiving };

    ReplyWatchdog(QNetworkReply* reply, HttpTimeouts timeouts, bool hasBody)
        : QObject(reply), m_reply(reply), m_timeouts(timeouts), m_hasBody(hasBody) {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_expired = m_phase;
            m_reply->abort();
        });
        connect(reply, &QNetworkReply::encrypted, this, [this] { connected(); });
        connect(reply, &QNetworkReply::requestSent, this, [this] { enter(Phase::receiving); });
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            if (sent <= 0) return;
            if (total > 0 && sent >= total) enter(Phase::receiving);
            else enter(Phase::sending);
        });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { enter(Phase::receiving); });
        connect(reply, &QNetworkReply::downloadProgress, this, [this] { enter(Phase::receiving); });
        connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
        arm();
    }

    std::optional<Phase> expired() const { return m_expired; }

private:
    void connected() {
        if (m_phase == Phase::connecting) enter(m_hasBody ? Phase::sending : Phase::receiving);
    }
    void enter(Phase phase) {
        if (phase < m_phase) phase = m_phase;
        m_phase = phase;
        arm();
    }
    void arm() {
        const auto limit = m_phase == Phase::connecting ? m_timeouts.connect
                           : m_phase == Phase::sending  ? m_timeouts.send
                                                        : m_timeouts.receive;
        if (limit.count() > 0) m_timer.start(limit);
        else m_timer.stop();
    }

    QNetworkReply* m_reply;
    HttpTimeouts m_timeouts;
    bool m_hasBody;
    QTimer m_timer;
    Phase m_phase = Phase::connecting;
    std::optional<Phase> m_expired;
};

QString timeoutText(ReplyWatchdog::Phase phase) {
    switch (phase) {
    case ReplyWatchdog::Phase::connecting: return QStringLiteral("Connection timed out");
    case ReplyWatchdog::Phase::sending: return QStringLiteral("Sending the request timed out");
    case ReplyWatchdog::Phase::receiving: return QStringLiteral("Receiving the answer timed out");
    }
    return QStringLiteral("Request timed out");
}

}  // namespace

HttpClient::HttpClient() : m_manager(std::make_unique<QNetworkAccessManager>()) {
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient() = default;

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    const bool https = request.url.scheme() == QLatin1String("https");
    if (m_pins) {
        // The pin check needs the connection to end at the service itself.
        if (proxyWouldBeUsed(request.url))
            throw HttpClientError(HttpClientError::Kind::tls, QString::fromLatin1(kProxyRefused));
        m_manager->setProxy(QNetworkProxy::NoProxy);
    }

    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
    if (https) {
        // An empty CA list makes every handshake report its chain to the check below, which
        // verifies it against the system CAs itself (and then the pins) before the request is sent.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({});
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        req.setSslConfiguration(tls);
    }

    std::unique_ptr<QNetworkReply> reply(
        m_manager->sendCustomRequest(req, request.method, request.body));
    if (https) {
        const QString host = request.url.host();
        const std::optional<TlsPinSet> pins = m_pins;
        QNetworkReply* r = reply.get();
        QObject::connect(r, &QNetworkReply::sslErrors, r, [r, host, pins](const QList<QSslError>&) {
            const QList<QSslCertificate> chain = r->sslConfiguration().peerCertificateChain();
            if (auto failure = checkServerChain(chain, host, pins)) {
                // Not ignoring the errors makes the handshake fail: nothing of the request is sent.
                r->setProperty(kTlsFailureProperty, *failure);
                return;
            }
            r->ignoreSslErrors();
        });
    }
    auto* watchdog = new ReplyWatchdog(reply.get(), request.timeouts, !request.body.isEmpty());

    co_await qCoro(reply.get()).waitForFinished();

    if (const QVariant tlsFailure = reply->property(kTlsFailureProperty); tlsFailure.isValid())
        throw HttpClientError(HttpClientError::Kind::tls, tlsFailure.toString());
    if (auto phase = watchdog->expired()) throw HttpClientError(HttpClientError::Kind::timeout, timeoutText(*phase));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        const QString text = reply->errorString();
        throw HttpClientError(HttpClientError::Kind::connection, text);
    }
    if (https && m_pins && !certificateMatchesPins(reply->sslConfiguration().peerCertificate(), *m_pins))
        throw HttpClientError(HttpClientError::Kind::tls, QString::fromLatin1(kPinMismatch));

    HttpResponse response;
    response.statusCode = status.toInt();
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw HttpClientError(HttpClientError::Kind::badResponse,
                              QStringLiteral("Request failed with status code %1").arg(response.statusCode),
                              response.statusCode, response.body);
    }
    co_return response;
}

std::unique_ptr<HttpClient> createPinnedHttpClient(const TlsPinSet& pins) {
    auto client = std::make_unique<HttpClient>();
    client->setPins(pins);
    return client;
}

void configureApiTls(HttpClient& client, const QUrl& baseUrl, const QStringList& pins) {
    if (baseUrl.scheme() != QLatin1String("https")) return;
    client.setPins(normalizedPinsOrThrowIfRequired(pins));
}

}  // namespace velmor
