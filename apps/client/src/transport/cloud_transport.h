#pragma once

#include "network/session.h"
#include "network/tls_pinning.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/message_transport.h"
#include "velmor/domain/text.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace velmor {

class ApiClient;

using CloudSocketHeaders = QList<QPair<QByteArray, QByteArray>>;

// Opens the service's WebSocket. Returns a socket that is opening (or has already failed); with
// `pins`, the server is pinned before the upgrade request, which carries `headers`, is written.
using CloudConnectHook = std::function<std::unique_ptr<QWebSocket>(
    const QUrl& url, const CloudSocketHeaders& headers, const std::optional<TlsPinSet>& pins)>;

// The wait before reconnect attempt `attempt` (counted from 0): 0.5 s doubling to 16 s, then 30 s.
// No jitter.
std::chrono::milliseconds cloudReconnectDelay(int attempt);

// The default connect hook. Throws TlsError when a proxy would carry a pinned connection.
std::unique_ptr<QWebSocket> connectCloudSocket(const QUrl& url, const CloudSocketHeaders& headers,
                                               const std::optional<TlsPinSet>& pins);

// The largest message (and frame) taken from the service's socket: an envelope frame holds at most
// the service's 1 MiB ciphertext, Base64-encoded. A larger one closes the socket, like a lost one.
inline constexpr qint64 kMaxCloudMessageBytes = 4LL * 1024 * 1024;

// Envelope dates outside [2020-01-01 UTC, the local clock + one day] are refused with the frame:
// such a date would otherwise order the chat list for good.
inline constexpr qint64 kEarliestEnvelopeMs = 1577836800000LL;
inline constexpr std::chrono::milliseconds kEnvelopeFutureSlack = std::chrono::hours(24);

struct CloudTransportOptions {
    // Reconnect delays and the connect timeout run on it.
    std::shared_ptr<Clock> clock = Clock::system();
    // Empty means connectCloudSocket.
    CloudConnectHook connect;
    // An opening that has not reached the connected state by then counts as failed.
    std::chrono::milliseconds connectTimeout{10000};
    qint64 maxIncomingMessageBytes = kMaxCloudMessageBytes;
};

// The cloud transport: receives over one WebSocket to the service and sends by posting each
// envelope to the REST interface; carries the plain typing and receipt frames beside them.
//
// Lifecycle: new (stopped) -> start -> stop (final; a stopped transport never starts again, make a
// new one). While started, a lost or failed socket is reopened after cloudReconnectDelay, counted
// from 0 again after every successful open; a connection closed because the service sent what the
// socket refuses (an oversized or malformed message) counts as a failed attempt, so the count goes
// on. Single thread (the UI thread).
class CloudTransport final : public MessageTransport {
    Q_OBJECT
public:
    // `api` must outlive the transport; its base URL and pins decide the socket's address and pinning.
    CloudTransport(ApiClient& api, Session session, CloudTransportOptions options = {}, QObject* parent = nullptr);
    ~CloudTransport() override;

    TransportKind kind() const override { return TransportKind::cloud; }

    // Marks the transport started and opens the socket; completes when that first attempt has ended,
    // whatever its outcome (failures only lead to reconnects). Does nothing when already started or
    // after stop.
    QCoro::Task<void> start() override;
    // Cancels the reconnect, abandons an opening in progress, closes the socket and reports
    // connectedChanged(false). Nothing is emitted after it.
    QCoro::Task<void> stop() override;
    // Posts the envelope over HTTPS (the socket need not be up). StateError "CloudTransport not
    // started"; ArgumentError without a conversation id; ApiException for a refusal, except that a
    // 409 duplicate counts as sent.
    QCoro::Task<void> send(OutgoingEnvelope envelope) override;

    // Writes one control frame (typing, receipt) as compact JSON while the socket is connected;
    // dropped, never queued, otherwise. Never throws.
    void sendControl(const OrderedJson& frame);

    // While paused the socket is not read: what the service sends waits in the kernel's buffers and
    // the connection's own flow control holds the rest. Messages already read are still delivered.
    // Resuming delivers what waited. Holds across reconnects.
    void pauseReading();
    void resumeReading();
    bool readingPaused() const { return m_readingPaused; }

    bool isStarted() const { return m_started; }
    bool socketConnected() const { return m_socketConnected; }

signals:
    // true when the socket opens; false when an open socket is lost, and at stop.
    void connectedChanged(bool connected);
    // Each received "typing" or "receipt" frame, the whole decoded object.
    void controlEvents(const velmor::OrderedJson& frame);

private:
    struct FirstAttempt;

    void openSocket();
    void onOpened(QWebSocket* socket);
    void onGone(QWebSocket* socket);
    void onSocketLost();
    void scheduleReconnect();
    void tearDownSocket();
    void endFirstAttempt();
    void onFrame(const QString& text);
    void applyReading(QWebSocket* socket, bool paused);
    void cancelTimer(Clock::TimerId& id);

    ApiClient& m_api;
    Session m_session;
    std::shared_ptr<Clock> m_clock;
    CloudConnectHook m_connect;
    std::chrono::milliseconds m_connectTimeout;
    qint64 m_maxIncomingMessageBytes;

    QPointer<QWebSocket> m_channel;  // the open socket
    QPointer<QWebSocket> m_opening;  // the socket of the attempt in progress
    Clock::TimerId m_reconnectTimer = 0;
    Clock::TimerId m_connectTimer = 0;
    int m_reconnectAttempt = 0;
    // The count before the last successful open: restored when that connection ends for bad input.
    int m_attemptBeforeOpen = 0;
    bool m_readingPaused = false;
    bool m_started = false;
    bool m_stopped = false;
    bool m_socketConnected = false;

    bool m_firstAttemptDone = false;
    std::vector<std::coroutine_handle<>> m_startWaiters;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace velmor
