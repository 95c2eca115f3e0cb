#include "providers/provider_scope.h"

#include "auth/native_oauth.h"
#include "config/run_config.h"
#include "crypto/database_session_store.h"
#include "data/local/app_database.h"
#include "features/chats/conversation_prefs.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/pending_conversation.h"
#include "providers/session_controller.h"
#include "providers/theme_mode.h"
#include "push/push_settings.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_material.h"

#include "velmor/domain/errors.h"

#include <QDir>

namespace velmor {

namespace {

QCoro::Task<std::optional<MeProfile>> computeMe(ProviderScope* scope) {
    const std::optional<Session> session = scope->currentSession();
    if (!session) co_return std::nullopt;
    auto fetching = scope->apiClient().fetchMe(*session);
    const MeProfile me = co_await fetching;
    co_return std::optional<MeProfile>(me);
}

// Any failure gives no image.
QCoro::Task<ProviderScope::OptionalBytes> computeImage(ProviderScope* scope, QString id, bool conversation) {
    if (id.isEmpty()) co_return std::nullopt;
    std::optional<QByteArray> bytes;
    try {
        const std::optional<Session> session = scope->currentSession();
        if (!session) co_return std::nullopt;
        ApiClient& api = scope->apiClient();
        auto fetching = conversation ? api.fetchConversationAvatar(*session, id) : api.fetchUserAvatar(*session, id);
        bytes = co_await fetching;
    } catch (...) {
        bytes.reset();
    }
    co_return ProviderScope::OptionalBytes(bytes);
}

}  // namespace

ProviderScope::ProviderScope(ProviderScopeConfig config)
    : m_config(std::move(config)), m_secrets(m_config.secrets), m_keyScope(m_config.keyScope), m_clock(m_config.clock) {
    if (!m_keyScope) m_keyScope = [](const QString& key) { return profileKey(key); };
    if (!m_clock) m_clock = Clock::system();
}

ProviderScope::~ProviderScope() {
    // Members go in reverse order of declaration: controllers first, the database (which finishes its
    // queued statements and closes) and the client last.
}

VelmorSecretStore& ProviderScope::secretStore() {
    if (!m_secrets) m_secrets = &createVelmorSecureStorage();
    return *m_secrets;
}

QString ProviderScope::scopedKey(const QString& key) const { return m_keyScope(key); }

NativeOAuth& ProviderScope::nativeOAuth() {
    if (!m_nativeOAuth)
        m_nativeOAuth = std::make_unique<NativeOAuth>(m_config.oauth ? *m_config.oauth : NativeOAuthConfig::defaults());
    return *m_nativeOAuth;
}

ApiClient& ProviderScope::apiClient() {
    if (!m_apiClient) {
        if (m_config.apiBase)
            m_apiClient = std::make_unique<ApiClient>(secretStore(), *m_config.apiBase, m_config.tlsPins);
        else
            m_apiClient = std::make_unique<ApiClient>(secretStore());
    }
    return *m_apiClient;
}

AppDatabase& ProviderScope::database() {
    if (!m_database) {
        const QString file = m_config.appDataFolder.isEmpty()
                                 ? QString()
                                 : QDir(m_config.appDataFolder).filePath(profileDbFileName(QStringLiteral("velmor_local.sqlite")));
        m_database = std::make_unique<AppDatabase>(file);
    }
    return *m_database;
}

crypto::SessionStore& ProviderScope::sessionStore() {
    if (!m_sessionStore) m_sessionStore = std::make_unique<DatabaseSessionStore>(database());
    return *m_sessionStore;
}

crypto::SenderKeyStore& ProviderScope::senderKeyStore() {
    if (!m_senderKeyStore)
        m_senderKeyStore = std::make_unique<crypto::DurableSenderKeyStore>(
            secretStore(), scopedKey(QString::fromLatin1(crypto::kSenderKeysStorageKey)));
    return *m_senderKeyStore;
}

crypto::SignalKeystore& ProviderScope::signalKeystore() {
    if (!m_signalKeystore) m_signalKeystore = std::make_unique<crypto::SignalKeystore>(secretStore(), m_keyScope);
    return *m_signalKeystore;
}

crypto::IdentityKeystore& ProviderScope::identityKeystore() {
    if (!m_identityKeystore) m_identityKeystore = std::make_unique<crypto::IdentityKeystore>(secretStore(), m_keyScope);
    return *m_identityKeystore;
}

crypto::GroupMessageService& ProviderScope::groupMessageService() {
    if (!m_groupMessageService)
        m_groupMessageService = std::make_unique<crypto::GroupMessageService>(senderKeyStore(), m_clock);
    return *m_groupMessageService;
}

CryptoEngineController& ProviderScope::cryptoEngine() {
    if (!m_cryptoEngine) {
        refuseAfterDispose();
        m_cryptoEngine = std::make_unique<CryptoEngineController>(sessionStore(), signalKeystore());
    }
    return *m_cryptoEngine;
}

void ProviderScope::refuseAfterDispose() const {
    if (m_disposed) throw StateError(QStringLiteral("provider scope disposed"));
}

SessionController& ProviderScope::session() {
    if (!m_session) {
        refuseAfterDispose();
        m_session = std::make_unique<SessionController>(*this);
        m_session->startRestore();
    }
    return *m_session;
}

MessagingController& ProviderScope::messaging() {
    if (!m_messaging) {
        refuseAfterDispose();
        m_messaging = std::make_unique<MessagingController>(*this);
    }
    return *m_messaging;
}

ThemeModeController& ProviderScope::themeMode() {
    if (!m_themeMode) {
        m_systemScheme = std::make_unique<SystemColorScheme>();
        m_themeMode = std::make_unique<ThemeModeController>(m_systemScheme.get());
    }
    return *m_themeMode;
}

AsyncValue<std::optional<MeProfile>>& ProviderScope::me() {
    if (!m_me) {
        AsyncValue<std::optional<MeProfile>>::Compute compute = [this] { return computeMe(this); };
        m_me = std::make_unique<AsyncValue<std::optional<MeProfile>>>(std::move(compute));
    }
    return *m_me;
}

AsyncValue<ProviderScope::OptionalBytes>& ProviderScope::avatarBytes(const QString& userId) {
    auto& slot = m_avatarBytes[userId];
    if (!slot) {
        AsyncValue<OptionalBytes>::Compute compute = [this, userId] { return computeImage(this, userId, false); };
        slot = std::make_unique<AsyncValue<OptionalBytes>>(std::move(compute));
    }
    return *slot;
}

AsyncValue<ProviderScope::OptionalBytes>& ProviderScope::conversationAvatarBytes(const QString& conversationId) {
    auto& slot = m_conversationAvatarBytes[conversationId];
    if (!slot) {
        AsyncValue<OptionalBytes>::Compute compute = [this, conversationId] {
            return computeImage(this, conversationId, true);
        };
        slot = std::make_unique<AsyncValue<OptionalBytes>>(std::move(compute));
    }
    return *slot;
}

ConversationPrefsController& ProviderScope::conversationPrefs() {
    if (!m_conversationPrefs) m_conversationPrefs = std::make_unique<ConversationPrefsController>(secretStore());
    return *m_conversationPrefs;
}

PushSettingsController& ProviderScope::pushSettings() {
    if (!m_pushSettings) {
        refuseAfterDispose();
        PushSettingsController::SessionSource source = [this] { return currentSession(); };
        m_pushSettings = std::make_unique<PushSettingsController>(secretStore(), apiClient(), std::move(source));
    }
    return *m_pushSettings;
}

PushRegistration& ProviderScope::pushRegistration() {
    if (!m_pushRegistration) {
        PushRegistration::ControllerSource source = [this] { return &pushSettings(); };
        m_pushRegistration = std::make_unique<PushRegistration>(std::move(source));
    }
    return *m_pushRegistration;
}

PendingConversation& ProviderScope::pendingPushConversation() {
    if (!m_pendingPushConversation) m_pendingPushConversation = std::make_unique<PendingConversation>();
    return *m_pendingPushConversation;
}

std::optional<Session> ProviderScope::currentSession() {
    if (m_disposed && !m_session) return std::nullopt;
    return session().currentSession();
}

QCoro::Task<void> ProviderScope::dispose() {
    if (m_disposed) co_return;
    m_disposed = true;
    if (m_messaging) {
        try {
            auto stopping = m_messaging->stop();
            co_await stopping;
        } catch (...) {
        }
    }
    m_session.reset();
    m_pushRegistration.reset();
    m_pushSettings.reset();
    m_messaging.reset();
    m_cryptoEngine.reset();
    m_conversationPrefs.reset();
    if (m_database) {
        auto closing = m_database->close();
        co_await closing;
    }
}

}  // namespace velmor
