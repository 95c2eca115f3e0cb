#include "providers/messaging_controller.h"

#include "providers/messaging_internal.h"
#include "data/local/app_database.h"
#include "conversations/conversation_prefs.h"
#include "conversations/conversation_roles.h"
#include "conversations/sticker_catalog.h"
#include "network/api_client.h"
#include "network/api_exception.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_bundle.h"
#include "providers/provider_scope.h"
#include "push/push_settings.h"
#include "transport/cloud_transport.h"
#include "velmor/crypto/media_cipher.h"
#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/username.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QCoroSignal>

#include <QScopeGuard>
#include <QUuid>

#include <chrono>

namespace velmor {

using namespace messaging_detail;

AttachmentTooLargeError::AttachmentTooLargeError(qint64 size, qint64 limit)
    : VelmorError(QStringLiteral("attachment is too large (%1 bytes, the limit is %2)").arg(size).arg(limit)),
      m_size(size),
      m_limit(limit) {}

MessagingController::MessagingController(ProviderScope& scope, QObject* parent) : QObject(parent), m_scope(scope) {}

MessagingController::~MessagingController() {
    m_outboxTimer.reset();
    m_beaconTimer.reset();
    disconnect(m_cloudSubscription);
    disconnect(m_meshSubscription);
    disconnect(m_beaconSubscription);
    if (m_mesh) m_mesh->setLocalBeacon(std::nullopt);
    releaseIncoming();
}

void MessagingController::publish(const MessagingState& state) {
    if (state == m_state) return;
    m_state = state;
    emit stateChanged();
}

bool MessagingController::cloudStarted() const { return m_cloud && m_cloud->isStarted(); }

bool MessagingController::meshStarted() const { return m_mesh && m_mesh->isStarted(); }

bool MessagingController::isPeerNearby(const QString& userId) const {
    return m_discovery && m_discovery->isUserNearby(userId);
}

bool MessagingController::nearbyActive() const { return meshStarted(); }

QString MessagingController::newMessageId() const { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// --- Start and stop ----------------------------------------------------------------------------

QCoro::Task<void> MessagingController::start(Session session) {
    QPointer<MessagingController> self(this);
    auto stopping = stop();
    co_await stopping;
    if (!self) co_return;
    m_runSession = session;
    m_started = true;
    // What a stop held is handled now.
    m_chainHeld = false;
    if (!m_incoming.empty()) startDraining();

    CloudTransportOptions options;
    options.clock = m_scope.clock();
    m_cloud = std::make_unique<CloudTransport>(m_scope.apiClient(), session, options);
    CloudTransport* transport = m_cloud.get();
    m_cloudSubscription = connect(transport, &MessageTransport::incoming, this,
                                  [this](const IncomingEnvelope& envelope) { enqueueDetached(envelope); });
    connect(transport, &CloudTransport::connectedChanged, this,
            [this, transport](bool connected) { onCloudConnected(transport, connected); });

    auto starting = transport->start();
    co_await starting;
    if (!self || m_cloud.get() != transport) co_return;
    publish(MessagingState{transport->socketConnected(), std::nullopt});
    startOutboxTimer();
    auto refreshing = refreshConversations();
    co_await refreshing;
    if (!self || m_cloud.get() != transport) co_return;
    auto flushing = flushNearbyOutbox();
    co_await flushing;
    if (!self) co_return;
    try {
        auto registering = m_scope.pushRegistration().registerIfSignedIn();
        co_await registering;
    } catch (...) {
    }
}

QCoro::Task<void> MessagingController::stop() {
    QPointer<MessagingController> self(this);
    m_outboxTimer.reset();
    disconnect(m_cloudSubscription);
    std::unique_ptr<CloudTransport> transport = std::move(m_cloud);
    m_started = false;
    m_runSession.reset();
    if (transport) {
        auto stopping = transport->stop();
        co_await stopping;
    }
    if (!self) co_return;
    // The envelopes already queued are still handled, while the engine's stores and the database
    // under them exist (the scope goes away right after a stop).
    auto finishing = finishIncoming();
    co_await finishing;
    if (!self) co_return;
    publish(MessagingState{});
}

void MessagingController::onCloudConnected(CloudTransport* transport, bool connected) {
    if (m_cloud.get() != transport) return;
    publish(MessagingState{connected, std::nullopt});
    if (connected) runOutboxDetached();
}

void MessagingController::startOutboxTimer() {
    m_outboxTimer = std::make_unique<PeriodicTimer>(m_scope.clock(), kOutboxInterval, [this] { runOutboxDetached(); });
}

namespace {
QCoro::Task<void> ignoreFailures(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}
}  // namespace

void MessagingController::runOutboxDetached() {
    auto run = ignoreFailures(flushNearbyOutbox());
    Q_UNUSED(run);
}

}  // namespace velmor
