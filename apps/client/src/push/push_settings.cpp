#include "push/push_settings.h"

#include <QCoroSignal>
#include <QPointer>
#include <QUuid>

#include <atomic>

namespace velmor {

namespace {
std::atomic<bool> g_pushInitialized{false};
}

QCoro::Task<void> PushBootstrap::ensureInitialized() {
    g_pushInitialized.store(true);
    co_return;
}

bool PushBootstrap::isInitialized() { return g_pushInitialized.load(); }

const QString PushSettingsController::kEnabledKey = QStringLiteral("velmor_push_enabled");
const QString PushSettingsController::kInstallTokenKey = QStringLiteral("velmor_push_install_token");

PushSettingsController::PushSettingsController(VelmorSecretStore& secrets, ApiClient& api, SessionSource session,
                                               QObject* parent)
    : QObject(parent), m_secrets(secrets), m_api(api), m_session(std::move(session)) {
    load();
}

void PushSettingsController::publish(const PushSettingsState& state) {
    if (state == m_state) return;
    m_state = state;
    emit stateChanged();
}

QCoro::Task<void> PushSettingsController::load() {
    QPointer<PushSettingsController> self(this);
    VelmorSecretStore& secrets = m_secrets;  // outlives this controller
    std::optional<QString> value;
    const quint64 changes = m_changes;
    bool read = true;
    try {
        value = co_await secrets.read(kEnabledKey);
    } catch (...) {
        read = false;
    }
    if (!self) co_return;
    if (read && m_changes == changes)
        publish(m_state.copyWith(std::nullopt, false, std::nullopt, value != QStringLiteral("0")));
    if (!m_loaded) {
        m_loaded = true;
        emit loadedChanged();
    }
}

QCoro::Task<void> PushSettingsController::whenLoaded() {
    if (!m_loaded) co_await qCoro(this, &PushSettingsController::loadedChanged);
}

QCoro::Task<void> PushSettingsController::setUserEnabled(bool on) {
    QPointer<PushSettingsController> self(this);
    VelmorSecretStore& secrets = m_secrets;
    ++m_changes;
    publish(m_state.copyWith(true, std::nullopt, std::nullopt, on));
    std::exception_ptr failure;
    try {
        const QString stored = on ? QStringLiteral("1") : QStringLiteral("0");
        co_await secrets.write(kEnabledKey, stored);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && on && self) co_await registerIfSignedIn();
    if (self) publish(m_state.copyWith(false));
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PushSettingsController::registerIfSignedIn() {
    QPointer<PushSettingsController> self(this);
    // Until the stored choice is read, "on" is only the default: a person who switched push off
    // would be registered again at every start.
    if (!m_loaded) {
        auto loading = whenLoaded();
        co_await loading;
        if (!self) co_return;
    }
    const std::optional<Session> session = m_session ? m_session() : std::nullopt;
    if (!session || !m_state.userEnabled) co_return;
    VelmorSecretStore& secrets = m_secrets;
    publish(m_state.copyWith(true));
    try {
        co_await PushBootstrap::ensureInitialized();
        std::optional<QString> token = co_await secrets.read(kInstallTokenKey);
        if (!token || token->isEmpty()) {
            token = QStringLiteral("velmor-dev-windows-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
            co_await secrets.write(kInstallTokenKey, *token);
        }
        // The API client goes with the scope, which a sign-out or the program closing may have
        // taken away meanwhile.
        if (!self) co_return;
        if (!token->isEmpty()) co_await m_api.registerPushToken(*session, *token);
        if (self) publish(m_state.copyWith(std::nullopt, false, !token->isEmpty()));
    } catch (...) {
        // Registration is best effort: nothing is shown.
    }
    if (self) publish(m_state.copyWith(false));
}

QCoro::Task<void> PushRegistration::registerIfSignedIn() {
    PushSettingsController* controller = m_controller ? m_controller() : nullptr;
    if (controller) co_await controller->registerIfSignedIn();
}

}  // namespace velmor
