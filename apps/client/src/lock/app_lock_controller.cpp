/*
 * Keeps the app lock's state, reads and writes its switch in the secret store, and opens the lock
 * through the biometric gate. load() sets the first state; lockIfEnabled(), unlock() and
 * setEnabled() then change it through publish(), which signals only real changes. The asynchronous
 * methods share m_alive, because the controller may be destroyed while they wait.
 */
#include "lock/app_lock_controller.h"

namespace velmor {

const QString AppLockController::kEnabledKey = QStringLiteral("velmor_app_lock_enabled");

AppLockController::AppLockController(VelmorSecretStore& secrets, BiometricGate& gate, QObject* parent)
    : QObject(parent), m_secrets(secrets), m_gate(gate) {}

AppLockController::~AppLockController() { *m_alive = false; }

void AppLockController::publish(const AppLockState& state) {
    if (state == m_state) return;
    m_state = state;
    emit stateChanged();
}

QCoro::Task<void> AppLockController::load() {
    // The coroutine's own copy of the flag outlives the controller, so it can be tested after each
    // co_await before a member is touched.
    const auto alive = m_alive;
    bool available = false;
    try {
        available = co_await m_gate.isAvailable();
    } catch (...) {
        available = false;
    }
    if (!*alive) co_return;
    bool enabled = true;
    try {
        const std::optional<QString> stored = co_await m_secrets.read(kEnabledKey);
        if (!*alive) co_return;
        // A stored "1" gives on and locked; a missing entry or another value gives off and
        // unlocked.
        enabled = stored && *stored == QLatin1String("1");
    } catch (...) {
        if (!*alive) co_return;
        // Unreadable: locked, never silently open.
        enabled = true;
    }
    m_loaded = true;
    m_state = m_state.copyWith(enabled, enabled, available);
    // Emitted directly because m_loaded has changed too: publish() would stay silent if the state
    // came out equal to the old one.
    emit stateChanged();
}

void AppLockController::lockIfEnabled() {
    if (m_state.enabled) publish(m_state.copyWith(std::nullopt, true));
}

QCoro::Task<bool> AppLockController::unlock() {
    if (!m_state.enabled) {
        publish(m_state.copyWith(std::nullopt, false));
        co_return true;
    }
    // A second call during a prompt opens no other one; it answers from the current lock, so false
    // while still locked.
    if (m_state.busy) co_return !m_state.locked;
    const auto alive = m_alive;
    publish(m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, true));
    bool passed = false;
    try {
        passed = co_await m_gate.authenticate(QStringLiteral("Unlock Velmor"));
    } catch (...) {
        passed = false;
    }
    if (!*alive) co_return false;
    if (passed) {
        publish(m_state.copyWith(std::nullopt, false, std::nullopt, false));
        co_return true;
    }
    // A failed prompt clears only busy; the lock stays as it was.
    publish(m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, false));
    co_return false;
}

QCoro::Task<bool> AppLockController::setEnabled(bool on) {
    const auto alive = m_alive;
    if (on) {
        bool available = false;
        try {
            available = co_await m_gate.isAvailable();
        } catch (...) {
        }
        if (!*alive) co_return false;
        if (!available) {
            publish(m_state.copyWith(std::nullopt, std::nullopt, false));
            co_return false;
        }
        bool passed = false;
        try {
            passed = co_await m_gate.authenticate(QStringLiteral("Turn on Face ID lock for Velmor"));
        } catch (...) {
        }
        if (!*alive || !passed) co_return false;
    }
    const QString value = on ? QStringLiteral("1") : QStringLiteral("0");
    try {
        // Written before the state changes, so a failed write leaves the old switch in force.
        co_await m_secrets.write(kEnabledKey, value);
    } catch (...) {
        co_return false;
    }
    if (!*alive) co_return false;
    // Turning on has just passed the gate, so it starts unlocked and proves availability; turning
    // off keeps the known availability.
    publish(m_state.copyWith(on, false, m_state.available || on));
    co_return true;
}

void AppLockController::requestUnlock() { QCoro::connect(unlock(), this, [](bool) {}); }

void AppLockController::requestSetEnabled(bool on) {
    QCoro::connect(setEnabled(on), this, [this, on](bool accepted) { emit setEnabledFinished(on, accepted); });
}

}  // namespace velmor
