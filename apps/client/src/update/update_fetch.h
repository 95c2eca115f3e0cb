#pragma once

#include "network/http_client.h"
#include "velmor/domain/clock.h"

#include <QByteArray>
#include <QCoroTask>
#include <QSet>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace velmor {

// The updater's HTTP: GET only, redirects followed by hand (at most 3), each address checked for
// https and an allowed host before anything is sent to it; the chain of every connection verified
// against the system CAs. No cookies, no cache, no compression.
class UpdateFetch {
public:
    // Takes each piece of the answer's body; false stops the transfer (the call then fails).
    using Sink = std::function<bool(const QByteArray& piece)>;

    UpdateFetch(QSet<QString> allowedHosts, HttpTimeouts timeouts, std::shared_ptr<Clock> clock = nullptr);
    ~UpdateFetch();

    // The feed's text, at most `cap` bytes, decoded as strict UTF-8. Fails with HttpClientError
    // "Feed HTTP n" for a status outside 200..299.
    QCoro::Task<QString> getString(QUrl address, qint64 cap);
    // Streams the body into `sink`, at most `cap` bytes. Fails with "Package HTTP n" for a status
    // outside 200..299.
    QCoro::Task<void> download(QUrl address, Sink sink, qint64 cap);

private:
    QCoro::Task<void> fetch(QUrl address, Sink sink, qint64 cap, QString statusPrefix);

    QSet<QString> m_allowed;
    HttpTimeouts m_timeouts;
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

}  // namespace velmor
