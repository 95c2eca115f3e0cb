#include "providers/nearby_enabled_controller.h"

#include "providers/nearby_identity.h"
#include "nearby/platform_gatt_link.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/domain/text.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QPointer>

#include <functional>

namespace velmor {

QCoro::Task<bool> ensureNearbyBlePermissions() { co_return true; }

namespace {

// One clean-up step on its own: its failure is noted and the next step still runs.
QCoro::Task<bool> attempt(std::function<QCoro::Task<void>()> step) {
    bool ok = true;
    try {
        auto running = step();
        co_await running;
    } catch (...) {
        ok = false;
    }
    co_return ok;
}

}  // namespace

NearbyEnabledController::NearbyEnabledController(ProviderScope& scope, QObject* parent)
    : QObject(parent), m_scope(scope) {
    connect(&scope.session(), &SessionController::stateChanged, this, &NearbyEnabledController::onSessionChanged);
}

NearbyEnabledController::~NearbyEnabledController() = default;

void NearbyEnabledController::setState(bool on) {
    if (m_state == on) return;
    m_state = on;
    emit stateChanged();
}

void NearbyEnabledController::onSessionChanged() {
    if (!m_state && !busy()) return;
    const std::optional<Session> session = m_scope.currentSession();
    if (session && m_userId && session->userId == *m_userId) return;
    auto off = setEnabled(false);
    Q_UNUSED(off);
}

QCoro::Task<void> NearbyEnabledController::setEnabled(bool wanted) {
    QPointer<NearbyEnabledController> self(this);
    ++m_pending;
    if (m_pending == 1) emit busyChanged();
    {
        SerialQueue::Guard turn = co_await m_queue.acquire();
        if (!self) co_return;
        try {
            auto switching = wanted ? switchOn() : switchOff();
            co_await switching;
        } catch (...) {
        }
        if (!self) co_return;
    }
    --m_pending;
    if (m_pending == 0) emit busyChanged();
}

QCoro::Task<void> NearbyEnabledController::switchOn() {
    QPointer<NearbyEnabledController> self(this);
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) {
        setState(false);
        co_return;
    }
    auto asking = ensureNearbyBlePermissions();
    co_await asking;
    if (!self) co_return;
    bool ok = true;
    try {
        MutableNearbyDiscovery& discovery = m_scope.nearbyDiscovery();
        BleMeshTransport& transport = m_scope.nearbyBleTransport();
        MessagingController& messaging = m_scope.messaging();
        discovery.start();
        auto keying = ownIdentityPublicKey(m_scope);
        const std::optional<QByteArray> key = co_await keying;
        if (!self) co_return;
        // The account may have changed while the key was read.
        const std::optional<Session> now = m_scope.currentSession();
        if (!now || now->userId != session->userId) throw StateError(QStringLiteral("not signed in"));
        IdentityBeacon beacon;
        beacon.userId = session->userId;
        beacon.deviceId = session->deviceId;
        beacon.username = session->username;
        beacon.displayName = session->displayName.isEmpty() ? session->username : session->displayName;
        if (key) beacon.identityPublicKeyB64 = encodeBase64(*key);
        m_userId = session->userId;
        auto attaching = messaging.attachNearby(&discovery, beacon, &transport);
        co_await attaching;
        if (!self) co_return;
        setState(true);
    } catch (...) {
        ok = false;
    }
    if (ok || !self) co_return;
    auto cleaning = tearDown();
    co_await cleaning;
    if (!self) co_return;
    m_userId.reset();
    setState(false);
}

QCoro::Task<void> NearbyEnabledController::switchOff() {
    QPointer<NearbyEnabledController> self(this);
    auto cleaning = tearDown();
    co_await cleaning;
    if (!self) co_return;
    // Off once detached: no beacon goes out, even when stopping the radio failed.
    m_userId.reset();
    setState(false);
}

QCoro::Task<bool> NearbyEnabledController::tearDown() {
    ProviderScope* scope = &m_scope;
    bool all = true;
    std::function<QCoro::Task<void>()> detach = [scope] { return scope->messaging().detachNearby(); };
    auto detaching = attempt(std::move(detach));
    all = co_await detaching && all;
    std::function<QCoro::Task<void>()> stopTransport = [scope] { return scope->nearbyBleTransport().stop(); };
    auto stoppingTransport = attempt(std::move(stopTransport));
    all = co_await stoppingTransport && all;
    std::function<QCoro::Task<void>()> stopDiscovery = [scope]() -> QCoro::Task<void> {
        scope->nearbyDiscovery().stop();
        co_return;
    };
    auto stoppingDiscovery = attempt(std::move(stopDiscovery));
    all = co_await stoppingDiscovery && all;
    std::function<QCoro::Task<void>()> stopBundle = [scope] { return scope->nearbyMeshBundle().stop(); };
    auto stoppingBundle = attempt(std::move(stopBundle));
    all = co_await stoppingBundle && all;
    co_return all;
}

}  // namespace velmor
