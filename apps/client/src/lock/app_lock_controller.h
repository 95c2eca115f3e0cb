#pragma once

#include "lock/biometric_gate.h"
#include "velmor/domain/secret_store.h"

#include <QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmor {

struct AppLockState {
    bool enabled = false;
    bool locked = false;
    bool available = false;
    bool busy = false;

    AppLockState copyWith(std::optional<bool> enabled_ = std::nullopt, std::optional<bool> locked_ = std::nullopt,
                          std::optional<bool> available_ = std::nullopt, std::optional<bool> busy_ = std::nullopt) const {
        AppLockState s = *this;
        if (enabled_) s.enabled = *enabled_;
        if (locked_) s.locked = *locked_;
        if (available_) s.available = *available_;
        if (busy_) s.busy = *busy_;
        return s;
    }
    bool operator==(const AppLockState&) const = default;
};

// The app lock: whether it is on, whether the lock screen must cover the application, and the
// verification that opens it. The switch lives in the secret store for all developer profiles.
// It fails closed: a switch that cannot be read counts as on and locked, so a signed-in
// application stays covered until the person proves who they are.
class AppLockController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(bool enabled READ enabled NOTIFY stateChanged)
    Q_PROPERTY(bool locked READ locked NOTIFY stateChanged)
    Q_PROPERTY(bool available READ available NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY stateChanged)

public:
    static const QString kEnabledKey;  // "velmor_app_lock_enabled"

    AppLockController(VelmorSecretStore& secrets, BiometricGate& gate, QObject* parent = nullptr);
    ~AppLockController() override;

    const AppLockState& state() const { return m_state; }
    bool enabled() const { return m_state.enabled; }
    bool locked() const { return m_state.locked; }
    bool available() const { return m_state.available; }
    bool busy() const { return m_state.busy; }
    // The switch has been read (or its read failed); until then a signed-in application stays covered.
    bool loaded() const { return m_loaded; }

    QCoro::Task<void> load();
    void lockIfEnabled();
    QCoro::Task<bool> unlock();
    QCoro::Task<bool> setEnabled(bool on);

    // For QML: start the operation; `setEnabledFinished` reports the answer of a switch change.
    Q_INVOKABLE void requestUnlock();
    Q_INVOKABLE void requestSetEnabled(bool on);

signals:
    void stateChanged();
    void setEnabledFinished(bool on, bool accepted);

private:
    void publish(const AppLockState& state);

    VelmorSecretStore& m_secrets;
    BiometricGate& m_gate;
    AppLockState m_state;
    bool m_loaded = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace velmor
