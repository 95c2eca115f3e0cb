#pragma once

#include "network/tls_pinning.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace velmor {

// The phase limits stop a stalled transfer (each is re-armed by progress); the deadline bounds the
// whole call, from the start of the request to the last byte of the answer, and nothing re-arms it.
// Zero means none.
struct HttpTimeouts {
    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds send{0};
    std::chrono::milliseconds receive{0};
    std::chrono::milliseconds deadline{0};
};

// Answers larger than this are refused unless a request says otherwise.
inline constexpr qint64 kDefaultMaxResponseBytes = 16LL * 1024 * 1024;
// A JSON answer larger than this is read on a worker thread (see HttpRequest::readJsonObject).
inline constexpr qint64 kJsonOffThreadBytes = 1024 * 1024;

// An answer read as a JSON object ahead of its reader, as parseJsonObject gives it.
struct JsonObjectReading {
    std::optional<OrderedJson> value;
    JsonReadError error = JsonReadError::none;
    bool taken = false;
};

// The body of an answer. A large JSON answer comes with its reading, made off the caller's thread.
class AnswerBody : public QByteArray {
public:
    AnswerBody() = default;
    AnswerBody(QByteArray bytes) : QByteArray(std::move(bytes)) {}

    // The reading made ahead, once; none when there is none (or it was taken): read the bytes.
    std::optional<JsonObjectReading> takeJsonObject() const {
        if (!m_json || m_json->taken) return std::nullopt;
        m_json->taken = true;
        return std::move(*m_json);
    }
    void setJsonObject(std::shared_ptr<JsonObjectReading> reading) { m_json = std::move(reading); }

private:
    std::shared_ptr<JsonObjectReading> m_json;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    HttpTimeouts timeouts;
    // The largest answer body accepted; reading stops there and the call fails.
    qint64 maxResponseBytes = kDefaultMaxResponseBytes;
    // A successful answer over kJsonOffThreadBytes is also read as a JSON object, on a worker
    // thread, so that the caller's thread never stalls on it (AnswerBody::takeJsonObject).
    bool readJsonObject = false;
};

struct HttpResponse {
    int statusCode = 0;
    AnswerBody body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// A failure of the HTTP client itself: no answer (status 0), a refused connection, a time-out, a
// refused certificate, an answer that ended early or was too large (status 0: nothing usable
// arrived), or an answer whose status is outside 200..299 (then with its status and body).
class HttpClientError : public VelmorError {
public:
    enum class Kind { connection, timeout, tls, tooLarge, badResponse };
    HttpClientError(Kind kind, const QString& message, int statusCode = 0, QByteArray body = {});

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    const QByteArray& body() const { return m_body; }

private:
    Kind m_kind;
    int m_statusCode;
    QByteArray m_body;
};

// The HTTP client of the service. Every HTTPS connection's chain is verified against the system CAs;
// with pins set, its leaf must also match one of them (checked during each handshake, before a byte
// of the request is written, again once the connection is encrypted, and on the answer) and proxies
// are refused. No redirects are followed and no cookies are kept. The answer is read as it arrives
// and refused at its request's cap; one that ends before its declared length is an error. Time
// limits run on `clock`.
class HttpClient {
public:
    explicit HttpClient(std::shared_ptr<Clock> clock = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void setPins(TlsPinSet pins) { m_pins = std::move(pins); }
    bool isPinned() const { return m_pins.has_value(); }

    // Throws HttpClientError for every failure of the transfer and for a status outside 200..299.
    QCoro::Task<HttpResponse> send(HttpRequest request);

private:
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::optional<TlsPinSet> m_pins;
};

// A client whose connections must present one of `pins`.
std::unique_ptr<HttpClient> createPinnedHttpClient(const TlsPinSet& pins, std::shared_ptr<Clock> clock = nullptr);

// Pins `client` when `baseUrl` is HTTPS (failing with a StateError when `pins` is empty); leaves it
// unchanged for any other scheme.
void configureApiTls(HttpClient& client, const QUrl& baseUrl, const QStringList& pins);

}  // namespace velmor
