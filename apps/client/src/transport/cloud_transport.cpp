#include "transport/cloud_transport.h"

#include "network/api_client.h"
#include "network/api_exception.h"
#include "network/websocket_tls.h"
#include "velmor/domain/errors.h"

#include <QMetaObject>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

namespace velmor {

namespace {

std::optional<Envelope> envelopeFromFrame(const OrderedJson& frame, const QDateTime& now) {
    const auto id = jsonString(frame, "id");
    const auto ciphertext = jsonString(frame, "ciphertext");
    const auto senderDevice = jsonString(frame, "sender_device_id");
    const auto conversation = jsonString(frame, "conversation_id");
    const auto createdMs = jsonInt(frame, "created_at_unix_ms");
    if (!id || !ciphertext || !senderDevice || !conversation || !createdMs) return std::nullopt;
    const qint64 latestMs = now.toMSecsSinceEpoch() + kEnvelopeFutureSlack.count();
    if (*createdMs < kEarliestEnvelopeMs || *createdMs > latestMs) return std::nullopt;

    EnvelopeType type = EnvelopeType::dm;
    if (frame.contains("envelope_type")) {
        const auto named = jsonString(frame, "envelope_type");
        if (!named) return std::nullopt;
        // Channels arrive as dm: the incoming chain picks the group road from the conversation row.
        if (*named == QLatin1String("group")) type = EnvelopeType::group;
    }
    auto bytes = decodeBase64Strict(ciphertext->toUtf8());
    if (!bytes) return std::nullopt;
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(*createdMs, Qt::UTC);
    if (!created.isValid()) return std::nullopt;

    Envelope e;
    e.id = *id;
    e.type = type;
    e.senderDeviceId = *senderDevice;
    e.conversationId = *conversation;
    e.ciphertext = std::move(*bytes);
    e.createdAt = created;
    return e;
}

// Codes the socket closes with when it refuses what the service sent.
bool closedForBadInput(QWebSocketProtocol::CloseCode code) {
    switch (code) {
    case QWebSocketProtocol::CloseCodeProtocolError:
    case QWebSocketProtocol::CloseCodeDatatypeNotSupported:
    case QWebSocketProtocol::CloseCodeWrongDatatype:
    case QWebSocketProtocol::CloseCodeTooMuchData: return true;
    default: return false;
    }
}

// The connection under a QWebSocket (its direct child once it is opening).
QAbstractSocket* connectionOf(QWebSocket* socket) {
    return socket ? socket->findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

std::chrono::milliseconds cloudReconnectDelay(int attempt) {
    const int n = std::clamp(attempt, 0, 6);
    return std::chrono::milliseconds(std::min<qint64>(500LL << n, 30000));
}

std::unique_ptr<QWebSocket> connectCloudSocket(const QUrl& url, const CloudSocketHeaders& headers,
                                               const std::optional<TlsPinSet>& pins) {
    auto socket = std::make_unique<QWebSocket>();
    if (pins) WebSocketTlsGuard::attach(*socket, url, *pins);
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    socket->open(request);
    return socket;
}

struct CloudTransport::FirstAttempt {
    CloudTransport* transport;
    bool await_ready() const { return transport->m_firstAttemptDone; }
    void await_suspend(std::coroutine_handle<> h) { transport->m_startWaiters.push_back(h); }
    void await_resume() const {}
};

CloudTransport::CloudTransport(ApiClient& api, Session session, CloudTransportOptions options, QObject* parent)
    : MessageTransport(parent),
      m_api(api),
      m_session(std::move(session)),
      m_clock(options.clock ? std::move(options.clock) : Clock::system()),
      m_connect(options.connect ? std::move(options.connect) : CloudConnectHook(&connectCloudSocket)),
      m_connectTimeout(options.connectTimeout),
      m_maxIncomingMessageBytes(options.maxIncomingMessageBytes) {}

CloudTransport::~CloudTransport() {
    *m_alive = false;
    m_started = false;
    m_stopped = true;
    cancelTimer(m_reconnectTimer);
    cancelTimer(m_connectTimer);
    for (QWebSocket* s : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly)) s->disconnect(this);
    // A start still waiting for its first attempt completes without touching the transport again.
    auto waiters = std::move(m_startWaiters);
    for (auto h : waiters) h.resume();
}

void CloudTransport::cancelTimer(Clock::TimerId& id) {
    if (id != 0) m_clock->cancel(id);
    id = 0;
}

QCoro::Task<void> CloudTransport::start() {
    if (m_started || m_stopped) co_return;
    m_started = true;
    m_firstAttemptDone = false;
    openSocket();
    // Also resumed by the destructor: nothing after this may touch the transport.
    FirstAttempt firstAttempt{this};
    co_await firstAttempt;
}

QCoro::Task<void> CloudTransport::stop() {
    m_started = false;
    m_stopped = true;
    cancelTimer(m_reconnectTimer);
    if (QWebSocket* opening = m_opening) {
        // Abandoned rather than awaited: an unreachable host must not hold the stop.
        m_opening = nullptr;
        cancelTimer(m_connectTimer);
        opening->disconnect(this);
        opening->abort();
        opening->deleteLater();
    }
    tearDownSocket();
    const std::shared_ptr<bool> alive = m_alive;
    emit connectedChanged(false);
    if (*alive) endFirstAttempt();
    co_return;
}

QCoro::Task<void> CloudTransport::send(OutgoingEnvelope outgoing) {
    if (!m_started) throw StateError(QStringLiteral("CloudTransport not started"));
    const Envelope& e = outgoing.envelope;
    if (!e.conversationId) throw ArgumentError(QStringLiteral("conversationId required for cloud send"));
    // Everything the post needs is copied first: the transport may be dropped while it runs.
    ApiClient& api = m_api;
    Session session = m_session;
    std::exception_ptr failure;
    try {
        co_await api.postEnvelope(std::move(session), e.ciphertext, *e.conversationId, e.id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || isDuplicateEnvelopeError(failure)) co_return;
    rethrowMapped(failure);
}

void CloudTransport::sendControl(const OrderedJson& frame) {
    if (!m_socketConnected || !m_channel) return;
    try {
        m_channel->sendTextMessage(QString::fromUtf8(toJsonBytes(frame)));
    } catch (...) {
        // A frame that cannot be encoded is dropped like one given while disconnected.
    }
}

void CloudTransport::openSocket() {
    if (!m_started || m_opening) return;
    tearDownSocket();

    const QUrl url = m_api.wsUrl();
    const CloudSocketHeaders headers{{QByteArray("Authorization"), "Bearer " + m_session.deviceToken.toUtf8()}};
    std::unique_ptr<QWebSocket> created;
    try {
        const std::optional<TlsPinSet> pins = httpClientForApiTls(url, m_api.pins());
        created = m_connect(url, headers, pins);
    } catch (...) {
        created.reset();
    }
    if (!created) {
        m_socketConnected = false;
        onSocketLost();
        endFirstAttempt();
        return;
    }

    QWebSocket* s = created.release();
    s->setParent(this);
    // Whatever the hook made: a frame or message over the cap is refused at its header, before it
    // is buffered, and the socket closes.
    s->setMaxAllowedIncomingFrameSize(static_cast<quint64>(m_maxIncomingMessageBytes));
    s->setMaxAllowedIncomingMessageSize(static_cast<quint64>(m_maxIncomingMessageBytes));
    // The connection holds no more than one whole frame (a frame is parsed only once all of it is
    // buffered), so while reading is paused the rest stays with the service.
    s->setReadBufferSize(m_maxIncomingMessageBytes + 64 * 1024);
    m_opening = s;
    connect(s, &QWebSocket::connected, this, [this, s] { onOpened(s); });
    connect(s, &QWebSocket::disconnected, this, [this, s] { onGone(s); });
    connect(s, &QWebSocket::stateChanged, this, [this, s](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState) onGone(s);
    });
    connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, s](QAbstractSocket::SocketError) { onGone(s); });
    connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString& text) {
        if (s == m_channel) onFrame(text);
    });
    // Binary frames are not part of the service's protocol: not even listened to.
    m_connectTimer = m_clock->schedule(m_connectTimeout, [this, s] {
        m_connectTimer = 0;
        if (s == m_opening) onGone(s);
    });
    // The hook may hand back a socket that failed before any signal could be heard.
    if (s->state() == QAbstractSocket::UnconnectedState) onGone(s);
}

void CloudTransport::onOpened(QWebSocket* s) {
    if (s != m_opening) return;
    m_opening = nullptr;
    cancelTimer(m_connectTimer);
    if (!m_started) {
        s->disconnect(this);
        s->close();
        s->deleteLater();
        endFirstAttempt();
        return;
    }
    m_channel = s;
    m_socketConnected = true;
    m_attemptBeforeOpen = m_reconnectAttempt;
    m_reconnectAttempt = 0;
    if (m_readingPaused) applyReading(s, true);
    const std::shared_ptr<bool> alive = m_alive;
    emit connectedChanged(true);
    if (*alive) endFirstAttempt();
}

void CloudTransport::onGone(QWebSocket* s) {
    if (s == m_opening) {
        m_opening = nullptr;
        cancelTimer(m_connectTimer);
        s->disconnect(this);
        s->abort();
        s->deleteLater();
        m_socketConnected = false;
        const std::shared_ptr<bool> alive = m_alive;
        onSocketLost();
        if (*alive) endFirstAttempt();
    } else if (s == m_channel) {
        m_channel = nullptr;
        // Refusing the service's input is no successful connection: the backoff goes on from
        // where the open found it.
        if (closedForBadInput(s->closeCode())) m_reconnectAttempt = m_attemptBeforeOpen;
        applyReading(s, false);
        s->disconnect(this);
        s->abort();
        s->deleteLater();
        onSocketLost();
    }
}

void CloudTransport::onSocketLost() {
    if (!m_started) return;
    const bool wasConnected = m_socketConnected;
    m_socketConnected = false;
    const std::shared_ptr<bool> alive = m_alive;
    if (wasConnected) emit connectedChanged(false);
    if (*alive) scheduleReconnect();
}

void CloudTransport::scheduleReconnect() {
    if (!m_started) return;
    cancelTimer(m_reconnectTimer);
    const auto delay = cloudReconnectDelay(m_reconnectAttempt);
    ++m_reconnectAttempt;
    m_reconnectTimer = m_clock->schedule(delay, [this] {
        m_reconnectTimer = 0;
        if (m_started && !m_socketConnected) openSocket();
    });
}

void CloudTransport::tearDownSocket() {
    cancelTimer(m_reconnectTimer);
    if (QWebSocket* s = m_channel) {
        m_channel = nullptr;
        // A paused connection would not report its own close.
        applyReading(s, false);
        s->disconnect(this);
        if (s->state() == QAbstractSocket::UnconnectedState) {
            s->deleteLater();
        } else {
            connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
            s->close();
        }
    }
    m_socketConnected = false;
}

void CloudTransport::endFirstAttempt() {
    if (m_firstAttemptDone) return;
    m_firstAttemptDone = true;
    auto waiters = std::move(m_startWaiters);
    m_startWaiters.clear();
    for (auto h : waiters) h.resume();
}

void CloudTransport::onFrame(const QString& text) {
    if (m_stopped) return;
    const auto frame = parseJsonObject(text.toUtf8());
    if (!frame) return;
    const auto type = jsonString(*frame, "type");
    if (!type) return;
    if (*type == QLatin1String("envelope")) {
        if (auto e = envelopeFromFrame(*frame, m_clock->now()))
            emit incoming(IncomingEnvelope{std::move(*e), TransportKind::cloud});
    } else if (*type == QLatin1String("typing") || *type == QLatin1String("receipt")) {
        emit controlEvents(*frame);
    }
}

void CloudTransport::pauseReading() {
    if (m_readingPaused) return;
    m_readingPaused = true;
    if (m_channel) applyReading(m_channel, true);
}

void CloudTransport::resumeReading() {
    if (!m_readingPaused) return;
    m_readingPaused = false;
    QWebSocket* s = m_channel;
    if (!s) return;
    applyReading(s, false);
    // What arrived while paused was announced to nobody, and a connection that ended meanwhile was
    // not heard either: both are taken up after the caller's turn, what arrived first.
    QPointer<QWebSocket> socket(s);
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            if (!socket || socket != m_channel || m_readingPaused) return;
            QPointer<QAbstractSocket> connection = connectionOf(socket);
            if (connection && connection->bytesAvailable() > 0) emit connection->readyRead();
            // A connection whose buffer filled has stopped watching the network, and reading from
            // the buffer does not start it again: a new buffer size does, once there is room.
            if (socket) {
                const qint64 size = socket->readBufferSize();
                socket->setReadBufferSize(size + 1);
                socket->setReadBufferSize(size);
            }
            if (socket && socket == m_channel &&
                (!connection || connection->state() != QAbstractSocket::ConnectedState))
                onGone(socket);
        },
        Qt::QueuedConnection);
}

// QWebSocket has no way to stop reading, so pausing blocks the signals of the connection under it:
// the web socket hears of no more data, the connection fills its bounded buffer and stops taking
// data from the network.
void CloudTransport::applyReading(QWebSocket* socket, bool paused) {
    QAbstractSocket* connection = connectionOf(socket);
    if (!connection) return;
    connection->blockSignals(paused);
    if (!paused) return;
    // The web socket gives up on a frame left incomplete for a few seconds, and while paused the
    // rest cannot come: that wait is stopped once the socket is done with what it has read.
    QPointer<QWebSocket> s(socket);
    QMetaObject::invokeMethod(
        this,
        [this, s] {
            if (!s || s != m_channel || !m_readingPaused) return;
            for (QTimer* timer : s->findChildren<QTimer*>()) {
                const QObject* owner = timer->parent();
                if (owner && qstrcmp(owner->metaObject()->className(), "QWebSocketDataProcessor") == 0)
                    timer->stop();
            }
        },
        Qt::QueuedConnection);
}

}  // namespace velmor
