#pragma once

#include "network/api_models.h"
#include "network/session.h"
#include "providers/async_value.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/secret_store.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QList>
#include <QMetaObject>
#include <QObject>

#include <functional>

#include <map>
#include <memory>
#include <optional>

namespace velmor {

class ApiClient;
class AppDatabase;
class ContactsController;
class ContactsStore;
class BleMeshTransport;
class MeshEngine;
class Messenger;
class MutableNearbyDiscovery;
class NearbyDiscovery;
class NearbyEnabledController;
class NearbyMeshBundle;
class NearbyVerifiedStore;
struct NearbyPeer;
class BlockedUsers;
class BlockedUsersController;
class ConversationPrefsController;
class CryptoEngineController;
class DatabaseSessionStore;
class MessagingController;
class NativeOAuth;
class PendingConversation;
class PushRegistration;
class PushSettingsController;
class SessionController;
class SystemColorScheme;
class ThemeModeController;
struct NativeOAuthConfig;

namespace crypto {
class GroupMessageService;
class IdentityKeystore;
class SenderKeyStore;
class SessionStore;
class SignalKeystore;
}  // namespace crypto

// Where the services of one scope live and what they talk to. The defaults are this build's.
struct ProviderScopeConfig {
    // Service base URL and certificate pins; no base URL: the build's URL and pins.
    std::optional<QString> apiBase;
    QStringList tlsPins;
    // The folder of the database file; empty: the application-support folder.
    QString appDataFolder;
    // The secret store; none: the process's store (createVelmorSecureStorage).
    VelmorSecretStore* secrets = nullptr;
    // Maps secret-store keys to the developer profile's; none: profileKey.
    crypto::SecretKeyScope keyScope;
    // none: the system clock.
    std::shared_ptr<Clock> clock;
    // Browser sign-in settings; none: the build's.
    std::shared_ptr<NativeOAuthConfig> oauth;
    // The host's messenger (the radio plugin's channels); none: no radio.
    Messenger* messenger = nullptr;
};

// The application's shared services, one of each per scope, created on first read and kept until
// the scope goes. Reads happen on the UI thread. A service that fails while being created fails
// that read; the next read tries again.
class ProviderScope {
public:
    using OptionalBytes = std::optional<QByteArray>;

    explicit ProviderScope(ProviderScopeConfig config = {});
    // Stops the controllers, then closes the database (also when dispose() was not awaited).
    ~ProviderScope();
    ProviderScope(const ProviderScope&) = delete;
    ProviderScope& operator=(const ProviderScope&) = delete;

    // Plain providers.
    ApiClient& apiClient();
    AppDatabase& database();
    crypto::SessionStore& sessionStore();
    crypto::SenderKeyStore& senderKeyStore();
    crypto::SignalKeystore& signalKeystore();
    crypto::IdentityKeystore& identityKeystore();
    crypto::GroupMessageService& groupMessageService();

    // State holders.
    CryptoEngineController& cryptoEngine();
    // The first read creates the controller, which starts the restore.
    SessionController& session();
    MessagingController& messaging();
    ThemeModeController& themeMode();

    // Future providers: the own profile (none while signed out) and images by user and by
    // conversation id (none while signed out, for an empty id, and on any failure).
    AsyncValue<std::optional<MeProfile>>& me();
    AsyncValue<OptionalBytes>& avatarBytes(const QString& userId);
    AsyncValue<OptionalBytes>& conversationAvatarBytes(const QString& conversationId);

    // The saved contacts (watched) and the controller that saves, edits and removes them.
    ContactsStore& contacts();
    ContactsController& contactsController();
    // The people blocked on this device: the watched list and the controller that changes it.
    BlockedUsers& blockedUsers();
    BlockedUsersController& blockedUsersController();

    // Conversation preferences and push.
    ConversationPrefsController& conversationPrefs();
    PushSettingsController& pushSettings();
    PushRegistration& pushRegistration();
    PendingConversation& pendingPushConversation();

    // The nearby stack: the discovery list, the mesh bundle over the host's radio, its engine, the
    // mesh transport, the Nearby switch and the first-meeting verifications.
    MutableNearbyDiscovery& nearbyDiscovery();
    NearbyMeshBundle& nearbyMeshBundle();
    MeshEngine& nearbyMeshEngine();
    BleMeshTransport& nearbyBleTransport();
    NearbyEnabledController& nearbyEnabled();
    NearbyVerifiedStore& nearbyVerifiedStore();
    // The peer list: `listener` gets the current peers at once, then every published list, for as
    // long as `context` lives.
    QMetaObject::Connection watchNearbyPeers(QObject* context, std::function<void(const QList<NearbyPeer>&)> listener);
    // Switches Nearby off when its switch exists (sign-out); never fails.
    QCoro::Task<void> switchNearbyOff();

    // What the providers are made over.
    VelmorSecretStore& secretStore();
    NativeOAuth& nativeOAuth();
    const std::shared_ptr<Clock>& clock() const { return m_clock; }
    QString scopedKey(const QString& key) const;
    const crypto::SecretKeyScope& keyScope() const { return m_keyScope; }

    // The current session (reads the session provider).
    std::optional<Session> currentSession();

    // Stops the messaging engine, disposes the controllers, then closes the database. Later reads of
    // the database fail, and so does creating a controller.
    QCoro::Task<void> dispose();
    bool disposed() const { return m_disposed; }

private:
    void refuseAfterDispose() const;

    ProviderScopeConfig m_config;
    VelmorSecretStore* m_secrets = nullptr;
    crypto::SecretKeyScope m_keyScope;
    std::shared_ptr<Clock> m_clock;
    bool m_disposed = false;

    // Declared in creation-dependency order: members go in reverse, so users go before what they use.
    std::unique_ptr<NativeOAuth> m_nativeOAuth;
    std::unique_ptr<ApiClient> m_apiClient;
    std::unique_ptr<AppDatabase> m_database;
    std::unique_ptr<DatabaseSessionStore> m_sessionStore;
    std::unique_ptr<crypto::SenderKeyStore> m_senderKeyStore;
    std::unique_ptr<crypto::SignalKeystore> m_signalKeystore;
    std::unique_ptr<crypto::IdentityKeystore> m_identityKeystore;
    std::unique_ptr<crypto::GroupMessageService> m_groupMessageService;
    std::unique_ptr<ContactsStore> m_contacts;
    std::unique_ptr<ContactsController> m_contactsController;
    std::unique_ptr<AsyncValue<std::optional<MeProfile>>> m_me;
    std::map<QString, std::unique_ptr<AsyncValue<OptionalBytes>>> m_avatarBytes;
    std::map<QString, std::unique_ptr<AsyncValue<OptionalBytes>>> m_conversationAvatarBytes;
    std::unique_ptr<SystemColorScheme> m_systemScheme;
    std::unique_ptr<ThemeModeController> m_themeMode;
    std::unique_ptr<PendingConversation> m_pendingPushConversation;
    std::unique_ptr<ConversationPrefsController> m_conversationPrefs;
    std::unique_ptr<BlockedUsers> m_blockedUsers;
    std::unique_ptr<BlockedUsersController> m_blockedUsersController;
    std::unique_ptr<CryptoEngineController> m_cryptoEngine;
    std::unique_ptr<MessagingController> m_messaging;
    std::unique_ptr<PushSettingsController> m_pushSettings;
    std::unique_ptr<PushRegistration> m_pushRegistration;
    std::unique_ptr<SessionController> m_session;
    // Last: they go first, before the database.
    std::unique_ptr<MutableNearbyDiscovery> m_nearbyDiscovery;
    std::unique_ptr<NearbyMeshBundle> m_nearbyMeshBundle;
    std::unique_ptr<BleMeshTransport> m_nearbyBleTransport;
    std::unique_ptr<NearbyVerifiedStore> m_nearbyVerifiedStore;
    std::unique_ptr<NearbyEnabledController> m_nearbyEnabled;
    void disposeNearby();
};

}  // namespace velmor
