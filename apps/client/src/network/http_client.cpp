#include "network/http_client.h"

#include "velmor/domain/worker.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QThreadPool>

#include <QCoroNetworkReply>

#include <vector>

namespace velmor {

HttpClientError::HttpClientError(Kind kind, const QString& message, int statusCode, QByteArray body)
    : VelmorError(message), m_kind(kind), m_statusCode(statusCode), m_body(std::move(body)) {}

namespace {

const char kTlsFailureProperty[] = "velmorTlsFailure";

// How much of the answer Qt may hold before the reader has taken it: the answer is bounded by
// what is read, not by what the service sends.
constexpr qint64 kReadChunk = 256 * 1024;

// Aborts a reply that stalls (while connecting, while sending its body, and between chunks of the
// answer, each phase with its own limit) or that outlives its deadline.
class ReplyWatchdog : public QObject {
public:
    enum class Phase { connecting, sending, receiving, deadline };

    ReplyWatchdog(QNetworkReply* reply, HttpTimeouts timeouts, bool hasBody, std::shared_ptr<Clock> clock)
        : QObject(reply), m_reply(reply), m_timeouts(timeouts), m_hasBody(hasBody), m_clock(std::move(clock)) {
        connect(reply, &QNetworkReply::encrypted, this, [this] { connected(); });
        connect(reply, &QNetworkReply::requestSent, this, [this] { enter(Phase::receiving); });
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            if (sent <= 0) return;
            if (total > 0 && sent >= total) enter(Phase::receiving);
            else enter(Phase::sending);
        });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { enter(Phase::receiving); });
        connect(reply, &QNetworkReply::downloadProgress, this, [this] { enter(Phase::receiving); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { enter(Phase::receiving); });
        connect(reply, &QNetworkReply::finished, this, [this] { stop(); });
        if (m_timeouts.deadline.count() > 0)
            m_deadlineTimer = m_clock->schedule(m_timeouts.deadline, [this] {
                m_deadlineTimer = 0;
                expire(Phase::deadline);
            });
        arm();
    }
    ~ReplyWatchdog() override { stop(); }

    std::optional<Phase> expired() const { return m_expired; }

private:
    void connected() {
        if (m_phase == Phase::connecting) enter(m_hasBody ? Phase::sending : Phase::receiving);
    }
    void enter(Phase phase) {
        if (m_finished) return;
        if (phase < m_phase) phase = m_phase;
        m_phase = phase;
        arm();
    }
    void arm() {
        cancel(m_phaseTimer);
        if (m_finished) return;
        const auto limit = m_phase == Phase::connecting ? m_timeouts.connect
                           : m_phase == Phase::sending  ? m_timeouts.send
                                                        : m_timeouts.receive;
        if (limit.count() > 0)
            m_phaseTimer = m_clock->schedule(limit, [this] {
                m_phaseTimer = 0;
                expire(m_phase);
            });
    }
    void expire(Phase phase) {
        if (m_finished || m_expired) return;
        m_expired = phase;
        stop();
        m_reply->abort();
    }
    void stop() {
        m_finished = true;
        cancel(m_phaseTimer);
        cancel(m_deadlineTimer);
    }
    void cancel(Clock::TimerId& id) {
        if (id != 0) m_clock->cancel(id);
        id = 0;
    }

    QNetworkReply* m_reply;
    HttpTimeouts m_timeouts;
    bool m_hasBody;
    std::shared_ptr<Clock> m_clock;
    Clock::TimerId m_phaseTimer = 0;
    Clock::TimerId m_deadlineTimer = 0;
    Phase m_phase = Phase::connecting;
    bool m_finished = false;
    std::optional<Phase> m_expired;
};

QString timeoutText(ReplyWatchdog::Phase phase) {
    switch (phase) {
    case ReplyWatchdog::Phase::connecting: return QStringLiteral("Connection timed out");
    case ReplyWatchdog::Phase::sending: return QStringLiteral("Sending the request timed out");
    case ReplyWatchdog::Phase::receiving: return QStringLiteral("Receiving the answer timed out");
    case ReplyWatchdog::Phase::deadline: return QStringLiteral("The request took too long");
    }
    return QStringLiteral("Request timed out");
}

// Takes the answer's body as it arrives and stops at the cap, so an endless or oversized answer
// never sits in memory whole. Nothing is set aside for a declared length: memory follows the bytes
// that came, never what the service announces. The pieces are joined once, at the end: growing one
// buffer would copy it again and again on the way to the cap.
class BodyReader : public QObject {
public:
    BodyReader(QNetworkReply* reply, qint64 cap) : QObject(reply), m_reply(reply), m_cap(cap) {
        reply->setReadBufferSize(kReadChunk);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { checkDeclaredLength(); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { take(); });
    }

    // The rest of the body once the reply has finished.
    void finish() { take(); }
    bool tooLarge() const { return m_tooLarge; }
    QByteArray body() {
        if (m_pieces.size() == 1) return std::move(m_pieces.front());
        QByteArray whole;
        whole.reserve(m_size);
        // Each piece is let go once copied, so the join holds the answer about once.
        for (QByteArray& piece : m_pieces) {
            whole.append(piece);
            piece = QByteArray();
        }
        m_pieces.clear();
        return whole;
    }
    std::optional<qint64> declaredLength() const {
        const QVariant v = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (!v.isValid()) return std::nullopt;
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        return ok && n >= 0 ? std::optional<qint64>(n) : std::nullopt;
    }

private:
    // A declared length past the cap is refused before any of the body is read.
    void checkDeclaredLength() {
        const auto declared = declaredLength();
        if (declared && *declared > m_cap) refuse();
    }
    void take() {
        if (m_tooLarge) return;
        while (m_reply->bytesAvailable() > 0) {
            const qint64 room = m_cap - m_size;
            // One byte past the cap shows that the answer is larger than allowed.
            QByteArray piece = m_reply->read(room >= kReadChunk ? kReadChunk : room + 1);
            if (piece.isEmpty()) break;
            m_size += piece.size();
            if (m_size > m_cap) {
                refuse();
                return;
            }
            // Small reads fill the last piece up to a chunk, so a trickle costs no header per read.
            if (!m_pieces.empty() && m_pieces.back().size() < kReadChunk)
                m_pieces.back().append(piece);
            else
                m_pieces.push_back(std::move(piece));
        }
    }
    void refuse() {
        if (m_tooLarge) return;
        m_tooLarge = true;
        m_pieces.clear();
        m_reply->abort();
    }

    QNetworkReply* m_reply;
    qint64 m_cap;
    std::vector<QByteArray> m_pieces;
    qint64 m_size = 0;
    bool m_tooLarge = false;
};

// The handshake check for one connection of `reply`: the chain against the system CAs, then the
// pins. A refusal is kept on the reply for its error.
std::optional<QString> refusalOf(QNetworkReply* reply, const QString& host, const std::optional<TlsPinSet>& pins) {
    const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    return checkServerChain(chain, host, pins);
}

// Large JSON answers are read one at a time: two at once would hold two trees.
QThreadPool* jsonReadingPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

// A failure of the transfer itself (as opposed to an answer with an error status): the connection
// broke, the answer ended early or could not be read.
// (The other codes of 200..499 stand for error statuses of complete answers.)
bool transferFailed(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return (code >= 1 && code <= 99) || error == QNetworkReply::ProtocolFailure;
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Clock> clock)
    : m_clock(clock ? std::move(clock) : Clock::system()), m_manager(std::make_unique<QNetworkAccessManager>()) {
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
    // Answers come uncompressed, so the size cap bounds the bytes held as well as the bytes sent,
    // and no small answer inflates to a large one.
    req.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
    if (https) {
        // An empty CA list makes every handshake report its chain to the check below, which
        // verifies it against the system CAs itself (and then the pins) before the request is sent.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({});
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        req.setSslConfiguration(tls);
    }

    // Deleted later: an abort from one of the reply's own signals resumes this coroutine at once.
    struct DeleteLater {
        void operator()(QNetworkReply* r) const { r->deleteLater(); }
    };
    // Without a body no upload device is made: with one, Qt's flow control of the answer (the read
    // buffer limit below) is weaker.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        request.body.isEmpty() ? m_manager->sendCustomRequest(req, request.method, static_cast<QIODevice*>(nullptr))
                               : m_manager->sendCustomRequest(req, request.method, request.body));
    if (https) {
        const QString host = request.url.host();
        const std::optional<TlsPinSet> pins = m_pins;
        QNetworkReply* r = reply.get();
        QObject::connect(r, &QNetworkReply::sslErrors, r, [r, host, pins](const QList<QSslError>& errors) {
            if (auto failure = refusalOf(r, host, pins)) {
                // Not ignoring the errors makes the handshake fail: nothing of the request is sent.
                r->setProperty(kTlsFailureProperty, *failure);
                return;
            }
            // Only these errors of this chain: Qt applies an ignore to every later connection of
            // the request's channel, and "ignore all" would let a resent request reach any server.
            r->ignoreSslErrors(errors);
        });
        // Every connection, also one whose errors matched an earlier ignore list, is checked again
        // once encrypted; aborting here comes before the request is written.
        QObject::connect(r, &QNetworkReply::encrypted, r, [r, host, pins] {
            if (auto failure = refusalOf(r, host, pins)) {
                r->setProperty(kTlsFailureProperty, *failure);
                r->abort();
            }
        });
    }
    auto* watchdog = new ReplyWatchdog(reply.get(), request.timeouts, !request.body.isEmpty(), m_clock);
    auto* reader = new BodyReader(reply.get(), std::max<qint64>(request.maxResponseBytes, 0));

    co_await qCoro(reply.get()).waitForFinished();

    if (const QVariant tlsFailure = reply->property(kTlsFailureProperty); tlsFailure.isValid())
        throw HttpClientError(HttpClientError::Kind::tls, tlsFailure.toString());
    if (reader->tooLarge())
        throw HttpClientError(HttpClientError::Kind::tooLarge,
                              QStringLiteral("The answer is larger than %1 bytes").arg(request.maxResponseBytes));
    if (auto phase = watchdog->expired()) throw HttpClientError(HttpClientError::Kind::timeout, timeoutText(*phase));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        const QString text = reply->errorString();
        throw HttpClientError(HttpClientError::Kind::connection, text);
    }
    if (https && m_pins && !certificateMatchesPins(reply->sslConfiguration().peerCertificate(), *m_pins))
        throw HttpClientError(HttpClientError::Kind::tls, QString::fromLatin1(kPinMismatch));

    reader->finish();
    if (reader->tooLarge())
        throw HttpClientError(HttpClientError::Kind::tooLarge,
                              QStringLiteral("The answer is larger than %1 bytes").arg(request.maxResponseBytes));
    HttpResponse response;
    response.statusCode = status.toInt();
    response.body = reader->body();
    response.headers = reply->rawHeaderPairs();
    // A connection that broke after the status line leaves a short answer: never a success.
    const auto declared = reader->declaredLength();
    if (transferFailed(reply->error()) || (declared && *declared != response.body.size()))
        throw HttpClientError(HttpClientError::Kind::connection, QStringLiteral("The answer ended early"));
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw HttpClientError(HttpClientError::Kind::badResponse,
                              QStringLiteral("Request failed with status code %1").arg(response.statusCode),
                              response.statusCode, response.body);
    }
    if (request.readJsonObject && response.body.size() > kJsonOffThreadBytes) {
        const QByteArray bytes = response.body;
        auto reading = runOnWorker(jsonReadingPool(), [bytes] {
            auto read = std::make_shared<JsonObjectReading>();
            read->value = parseJsonObject(bytes, &read->error);
            return read;
        });
        response.body.setJsonObject(co_await reading);
    }
    co_return response;
}

std::unique_ptr<HttpClient> createPinnedHttpClient(const TlsPinSet& pins, std::shared_ptr<Clock> clock) {
    auto client = std::make_unique<HttpClient>(std::move(clock));
    client->setPins(pins);
    return client;
}

void configureApiTls(HttpClient& client, const QUrl& baseUrl, const QStringList& pins) {
    if (baseUrl.scheme() != QLatin1String("https")) return;
    client.setPins(normalizedPinsOrThrowIfRequired(pins));
}

}  // namespace velmor
