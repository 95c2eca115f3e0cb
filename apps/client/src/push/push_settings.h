#pragma once

#include "network/api_client.h"
#include "network/session.h"
#include "velmor/domain/secret_store.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velmor {

struct PushSettingsState {
    bool userEnabled = true;
    bool permissionGranted = false;
    bool fcmReady = false;  // no push service on this platform: always false
    bool busy = false;

    // `fcmReady` is accepted and ignored.
    PushSettingsState copyWith(std::optional<bool> busy_ = std::nullopt, std::optional<bool> fcmReady_ = std::nullopt,
                               std::optional<bool> permissionGranted_ = std::nullopt,
                               std::optional<bool> userEnabled_ = std::nullopt) const {
        (void)fcmReady_;
        PushSettingsState s = *this;
        if (busy_) s.busy = *busy_;
        if (permissionGranted_) s.permissionGranted = *permissionGranted_;
        if (userEnabled_) s.userEnabled = *userEnabled_;
        s.fcmReady = false;
        return s;
    }
    bool operator==(const PushSettingsState&) const = default;
};

// The start-up hook: a process-wide flag and nothing else.
class PushBootstrap {
public:
    PushBootstrap() = delete;
    static QCoro::Task<void> ensureInitialized();
    static bool isInitialized();
};

// The person's push choice and the registration of this installation's push token.
class PushSettingsController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool userEnabled READ userEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool permissionGranted READ permissionGranted NOTIFY stateChanged)
    Q_PROPERTY(bool fcmReady READ fcmReady NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
public:
    static const QString kEnabledKey;       // "velmor_push_enabled", shared by all profiles
    static const QString kInstallTokenKey;  // "velmor_push_install_token", shared by all profiles

    // The current signed-in session, if any.
    using SessionSource = std::function<std::optional<Session>()>;

    // Starts `load` at once, without waiting for it.
    PushSettingsController(VelmorSecretStore& secrets, ApiClient& api, SessionSource session,
                           QObject* parent = nullptr);

    const PushSettingsState& state() const { return m_state; }
    bool userEnabled() const { return m_state.userEnabled; }
    bool permissionGranted() const { return m_state.permissionGranted; }
    bool fcmReady() const { return m_state.fcmReady; }
    bool busy() const { return m_state.busy; }

    QCoro::Task<void> load();
    // Completes once the first load has ended (whether or not it read anything).
    QCoro::Task<void> whenLoaded();
    // A failure to store the choice is raised (after busy is cleared).
    QCoro::Task<void> setUserEnabled(bool on);
    // Silent: failures leave the state as it was.
    QCoro::Task<void> registerIfSignedIn();

signals:
    void stateChanged();
    void loadedChanged();

private:
    void publish(const PushSettingsState& state);

    VelmorSecretStore& m_secrets;
    ApiClient& m_api;
    SessionSource m_session;
    PushSettingsState m_state;
    // Counts the person's changes: a stored value read before one of them is out of date.
    quint64 m_changes = 0;
    bool m_loaded = false;
};

// The handle through which the messaging engine asks for a registration after each start.
class PushRegistration {
public:
    using ControllerSource = std::function<PushSettingsController*()>;
    explicit PushRegistration(ControllerSource controller) : m_controller(std::move(controller)) {}
    QCoro::Task<void> registerIfSignedIn();

private:
    ControllerSource m_controller;
};

}  // namespace velmor
