#include "update/update_fetch.h"

#include "network/tls_pinning.h"
#include "update/appcast.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace velmor {

namespace {

const char kTlsFailureProperty[] = "velmorTlsFailure";
constexpr int kMaxRedirects = 3;
constexpr qint64 kReadChunk = 256 * 1024;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct DeleteLater {
    void operator()(QNetworkReply* r) const {
        r->abort();
        r->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Signals once, when the head of the answer has arrived or the reply has ended.
class HeadWaiter : public QObject {
    Q_OBJECT
public:
    explicit HeadWaiter(QNetworkReply* reply) : QObject(reply) {
        connect(reply, &QNetworkReply::metaDataChanged, this, &HeadWaiter::fire);
        connect(reply, &QNetworkReply::finished, this, &HeadWaiter::fire);
    }
    bool fired() const { return m_fired; }
signals:
    void ready();

private:
    void fire() {
        if (m_fired) return;
        m_fired = true;
        emit ready();
    }
    bool m_fired = false;
};

// Hands the body to the sink as it arrives; stops at the cap or when the sink refuses.
class BodyPump : public QObject {
public:
    BodyPump(QNetworkReply* reply, UpdateFetch::Sink sink, qint64 cap)
        : QObject(reply), m_reply(reply), m_sink(std::move(sink)), m_cap(cap) {
        reply->setReadBufferSize(kReadChunk);
        connect(reply, &QNetworkReply::readyRead, this, [this] { take(); });
    }
    void take() {
        while (!m_stopped && m_reply->bytesAvailable() > 0) {
            const QByteArray piece = m_reply->read(std::min<qint64>(kReadChunk, m_cap - m_size + 1));
            if (piece.isEmpty()) break;
            m_size += piece.size();
            if (m_size > m_cap) {
                stop(QStringLiteral("The answer is larger than %1 bytes").arg(m_cap));
                return;
            }
            if (!m_sink(piece)) {
                stop(QStringLiteral("Could not keep the download"));
                return;
            }
        }
    }
    const std::optional<QString>& failure() const { return m_failure; }
    qint64 size() const { return m_size; }

private:
    void stop(QString why) {
        m_stopped = true;
        m_failure = std::move(why);
        m_reply->abort();
    }
    QNetworkReply* m_reply;
    UpdateFetch::Sink m_sink;
    qint64 m_cap;
    qint64 m_size = 0;
    bool m_stopped = false;
    std::optional<QString> m_failure;
};

// Aborts the reply when the whole call outlives its deadline.
class Deadline {
public:
    Deadline(std::shared_ptr<Clock> clock, std::chrono::milliseconds limit, std::shared_ptr<bool> expired,
             std::function<void()> onExpire)
        : m_clock(std::move(clock)) {
        if (limit.count() > 0)
            m_id = m_clock->schedule(limit, [expired, onExpire = std::move(onExpire)] {
                *expired = true;
                onExpire();
            });
    }
    ~Deadline() {
        if (m_id) m_clock->cancel(m_id);
    }

private:
    std::shared_ptr<Clock> m_clock;
    Clock::TimerId m_id = 0;
};

bool transferFailed(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return (code >= 1 && code <= 99) || error == QNetworkReply::ProtocolFailure;
}

}  // namespace

UpdateFetch::UpdateFetch(QSet<QString> allowedHosts, HttpTimeouts timeouts, std::shared_ptr<Clock> clock)
    : m_allowed(std::move(allowedHosts)),
      m_timeouts(timeouts),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_manager(std::make_unique<QNetworkAccessManager>()) {
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UpdateFetch::~UpdateFetch() = default;

QCoro::Task<QString> UpdateFetch::getString(QUrl address, qint64 cap) {
    auto body = std::make_shared<QByteArray>();
    Sink sink = [body](const QByteArray& piece) {
        body->append(piece);
        return true;
    };
    auto fetching = fetch(std::move(address), std::move(sink), cap, QStringLiteral("Feed HTTP "));
    co_await fetching;
    const std::optional<QString> text = decodeUtf8Strict(*body);
    if (!text) throw FormatError(QStringLiteral("The feed is not valid UTF-8"));
    co_return *text;
}

QCoro::Task<void> UpdateFetch::download(QUrl address, Sink sink, qint64 cap) {
    auto fetching = fetch(std::move(address), std::move(sink), cap, QStringLiteral("Package HTTP "));
    co_await fetching;
}

QCoro::Task<void> UpdateFetch::fetch(QUrl address, Sink sink, qint64 cap, QString statusPrefix) {
    auto expired = std::make_shared<bool>(false);
    auto current = std::make_shared<QPointer<QNetworkReply>>();
    Deadline deadline(m_clock, m_timeouts.deadline, expired, [current] {
        if (*current) (*current)->abort();
    });
    QUrl url = std::move(address);
    for (int hop = 0;; ++hop) {
        if (hop > kMaxRedirects) throw StateError(QStringLiteral("Too many update redirects"));
        if (!updateUrlAllowed(url, m_allowed)) throw StateError(QStringLiteral("Update redirect host is not allowed"));

        QNetworkRequest req(url);
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        req.setRawHeader("Accept-Encoding", "identity");
        // Every handshake reports its chain to the check below, against the system CAs.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({});
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        req.setSslConfiguration(tls);

        ReplyPtr reply(m_manager->get(req));
        *current = reply.get();
        QNetworkReply* r = reply.get();
        const QString host = url.host();
        QObject::connect(r, &QNetworkReply::sslErrors, r, [r, host](const QList<QSslError>& errors) {
            if (auto failure = checkServerChain(r->sslConfiguration().peerCertificateChain(), host, std::nullopt)) {
                r->setProperty(kTlsFailureProperty, *failure);
                return;
            }
            r->ignoreSslErrors(errors);
        });
        QObject::connect(r, &QNetworkReply::encrypted, r, [r, host] {
            if (auto failure = checkServerChain(r->sslConfiguration().peerCertificateChain(), host, std::nullopt)) {
                r->setProperty(kTlsFailureProperty, *failure);
                r->abort();
            }
        });
        auto* waiter = new HeadWaiter(r);
        if (!waiter->fired()) co_await qCoro(waiter, &HeadWaiter::ready);

        const auto failIfBroken = [&] {
            if (const QVariant tls = r->property(kTlsFailureProperty); tls.isValid())
                throw HttpClientError(HttpClientError::Kind::tls, tls.toString());
            if (*expired) throw HttpClientError(HttpClientError::Kind::timeout, QStringLiteral("The request took too long"));
        };
        failIfBroken();
        const QVariant statusValue = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!statusValue.isValid()) throw HttpClientError(HttpClientError::Kind::connection, r->errorString());
        const int status = statusValue.toInt();

        if (isRedirect(status)) {
            QList<QByteArray> locations;
            for (const auto& [name, value] : r->rawHeaderPairs())
                if (name.compare("location", Qt::CaseInsensitive) == 0) locations.append(value);
            // Qt keeps only the last Location line of an answer; whichever it keeps is checked
            // like any other hop. A value joined from several lines (", ": a URL holds no bare
            // space) is more than one.
            if (locations.size() > 1 || (locations.size() == 1 && locations.front().contains(", ")))
                throw HttpClientError(HttpClientError::Kind::badResponse,
                                      QStringLiteral("More than one value for header location"), status);
            const QByteArray location = locations.isEmpty() ? QByteArray() : locations.front().trimmed();
            // The rest of this answer is not wanted.
            reply.reset();
            if (location.isEmpty()) throw StateError(QStringLiteral("Update redirect missing Location"));
            url = url.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
            continue;
        }

        if (status < 200 || status > 299) {
            reply.reset();
            throw HttpClientError(HttpClientError::Kind::badResponse, statusPrefix + QString::number(status), status);
        }
        auto* pump = new BodyPump(r, sink, cap);
        pump->take();
        if (!r->isFinished()) co_await qCoro(r).waitForFinished();
        failIfBroken();
        if (!pump->failure()) pump->take();
        if (pump->failure()) throw HttpClientError(HttpClientError::Kind::tooLarge, *pump->failure());
        const QVariant declared = r->header(QNetworkRequest::ContentLengthHeader);
        if (transferFailed(r->error()) || (declared.isValid() && declared.toLongLong() != pump->size()))
            throw HttpClientError(HttpClientError::Kind::connection, QStringLiteral("The answer ended early"));
        co_return;
    }
}

}  // namespace velmor

#include "update_fetch.moc"
