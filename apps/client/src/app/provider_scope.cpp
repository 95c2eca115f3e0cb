// The composition root: builds and wires every store and controller of the provider scope on first
// use. Everything below sees the scope only through providers/provider_scope.h.

#include "providers/provider_scope.h"

#include "auth/native_oauth.h"
#include "config/run_config.h"
#include "providers/nearby_enabled_controller.h"
#include "nearby/nearby_verified_store.h"
#include "nearby/platform_gatt_link.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/nearby_discovery.h"
#include "crypto/database_session_store.h"
#include "data/local/app_database.h"
#include "conversations/blocked_users.h"
#include "conversations/conversation_prefs.h"
#include "conversations/contacts_store.h"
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

// Being signed out is a normal result here: without a session the answer is an empty optional, and
// no request is made. A failing fetchMe is not caught, so the error reaches whoever awaits the
// task, unlike in computeImage.
QCoro::Task<std::optional<MeProfile>> computeMe(ProviderScope* scope) {
    const std::optional<Session> session = scope->currentSession();
    if (!session) co_return std::nullopt;
    auto fetching = scope->apiClient().fetchMe(*session);
    const MeProfile me = co_await fetching;
    co_return std::optional<MeProfile>(me);
}

// Any failure gives no image.
QCoro::Task<ProviderScope::OptionalBytes> computeImage(ProviderScope* scope, QString id, bool conversation) {
    // The id is a by-value parameter because the coroutine frame must own it across the await; a
    // reference could dangle by the time the fetch resumes. An empty id ends here, before the
    // session is touched.
    if (id.isEmpty()) co_return std::nullopt;
    // Declared outside the try block so that the single co_return below serves both outcomes: the
    // fetched bytes, or nothing after a failure.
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

// The later members are initialised from m_config, not from the parameter, which has already been
// moved from. This works only while m_config is declared before them in the class, since members
// are initialised in declaration order.
ProviderScope::ProviderScope(ProviderScopeConfig config)
    : m_config(std::move(config)), m_secrets(m_config.secrets), m_keyScope(m_config.keyScope), m_clock(m_config.clock) {
    // A config without a key scope or clock is valid. Both are filled in here, so scopedKey() and
    // the stores that receive m_clock or m_keyScope need no null check.
    if (!m_keyScope) m_keyScope = [](const QString& key) { return profileKey(key); };
    if (!m_clock) m_clock = Clock::system();
}

ProviderScope::~ProviderScope() {
    // Members go in reverse order of declaration: the nearby stack and the controllers first, the
    // database (which finishes its queued statements and closes) and the client last.
    disposeNearby();
}

// The accessors of this class build their object on first call and return the same one afterwards.
// Where refuseAfterDispose() appears, it guards just the building: an object that already exists
// is still handed out while dispose() is running.
MutableNearbyDiscovery& ProviderScope::nearbyDiscovery() {
    if (!m_nearbyDiscovery) {
        refuseAfterDispose();
        m_nearbyDiscovery = std::make_unique<MutableNearbyDiscovery>();
    }
    return *m_nearbyDiscovery;
}

// Asking for the bundle also builds the discovery, whose address the bundle receives. The
// discovery therefore has to outlive the bundle, which is why disposeNearby() resets it last.
NearbyMeshBundle& ProviderScope::nearbyMeshBundle() {
    if (!m_nearbyMeshBundle) {
        refuseAfterDispose();
        m_nearbyMeshBundle = NearbyMeshBundle::create(m_config.messenger, &nearbyDiscovery());
    }
    return *m_nearbyMeshBundle;
}

MeshEngine& ProviderScope::nearbyMeshEngine() { return *nearbyMeshBundle().engine(); }

BleMeshTransport& ProviderScope::nearbyBleTransport() {
    if (!m_nearbyBleTransport) {
        refuseAfterDispose();
        m_nearbyBleTransport = std::make_unique<BleMeshTransport>(nearbyMeshBundle().engine(), m_clock);
    }
    return *m_nearbyBleTransport;
}

NearbyEnabledController& ProviderScope::nearbyEnabled() {
    if (!m_nearbyEnabled) {
        refuseAfterDispose();
        m_nearbyEnabled = std::make_unique<NearbyEnabledController>(*this);
    }
    return *m_nearbyEnabled;
}

// The storage name passes through the key scope before it reaches the secret store, so two scopes
// with different key functions keep separate entries under the same base name.
NearbyVerifiedStore& ProviderScope::nearbyVerifiedStore() {
    if (!m_nearbyVerifiedStore)
        m_nearbyVerifiedStore =
            std::make_unique<NearbyVerifiedStore>(secretStore(), scopedKey(QStringLiteral("velmor.nearby_verified_v2")));
    return *m_nearbyVerifiedStore;
}

// The listener runs once, synchronously, with the peers known now, and then again on each
// peersStream signal. A caller therefore needs no separate first read, but must be ready for the
// call before this function returns. The connection ends when context is destroyed.
QMetaObject::Connection ProviderScope::watchNearbyPeers(QObject* context,
                                                        std::function<void(const QList<NearbyPeer>&)> listener) {
    MutableNearbyDiscovery& discovery = nearbyDiscovery();
    // Has to come before the connect line, which moves the listener away.
    listener(discovery.peers());
    return QObject::connect(&discovery, &NearbyDiscovery::peersStream, context, std::move(listener));
}

// When the controller was never built there is nothing to switch off, and the early return keeps
// this call from building it. A failure of setEnabled is swallowed, so a caller can await this as
// one step of a longer sequence.
QCoro::Task<void> ProviderScope::switchNearbyOff() {
    if (!m_nearbyEnabled) co_return;
    try {
        auto off = m_nearbyEnabled->setEnabled(false);
        co_await off;
    } catch (...) {
    }
}

// Runs from dispose() and again from the destructor. Each step copes with a member that is already
// null, so the second run does nothing. The order follows the dependencies: the controller works
// through the scope, the transport uses the bundle's engine, and the bundle points at the
// discovery.
void ProviderScope::disposeNearby() {
    m_nearbyEnabled.reset();
    if (m_nearbyBleTransport) m_nearbyBleTransport->dispose();
    if (m_nearbyMeshBundle) {
        // Not awaited: the bundle's engine stays alive until its disposal has finished.
        auto disposing = m_nearbyMeshBundle->dispose();
        Q_UNUSED(disposing);
    }
    if (m_nearbyDiscovery) m_nearbyDiscovery->dispose();
    // The objects are destroyed only after all three have been told to dispose, users before the
    // things they use.
    m_nearbyBleTransport.reset();
    m_nearbyMeshBundle.reset();
    m_nearbyDiscovery.reset();
}

// The scope holds just an address and does not own the store. A store given in the config is used
// as it is; otherwise the secure storage is created on the first read, so building a scope alone
// touches no secret storage.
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
        // The certificate pins travel together with the custom base address. If the config has
        // tlsPins but no apiBase, the client is built from the secret store alone and the pins are
        // not passed on.
        if (m_config.apiBase)
            m_apiClient = std::make_unique<ApiClient>(secretStore(), *m_config.apiBase, m_config.tlsPins);
        else
            m_apiClient = std::make_unique<ApiClient>(secretStore());
    }
    return *m_apiClient;
}

// With an appDataFolder the file is that folder joined with the profile's database file name. An
// empty folder hands AppDatabase an empty string instead of a path.
AppDatabase& ProviderScope::database() {
    if (!m_database) {
        const QString file = m_config.appDataFolder.isEmpty()
                                 ? QString()
                                 : QDir(m_config.appDataFolder).filePath(profileDbFileName(QStringLiteral("velmor_local.sqlite")));
        m_database = std::make_unique<AppDatabase>(file);
    }
    return *m_database;
}

// Built over database(), so the first read of this store also creates the database object, and the
// store must not be used once that has closed.
crypto::SessionStore& ProviderScope::sessionStore() {
    if (!m_sessionStore) m_sessionStore = std::make_unique<DatabaseSessionStore>(database());
    return *m_sessionStore;
}

// This store receives one finished key, already passed through the scope. The two keystores below
// receive the scope function itself and apply it to their own keys.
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

// The handlers set here reach the verified store and the API client through the scope at the time
// they are called. Building the engine therefore does not build those two, but the scope must
// outlive the engine because both handlers capture this.
CryptoEngineController& ProviderScope::cryptoEngine() {
    if (!m_cryptoEngine) {
        refuseAfterDispose();
        m_cryptoEngine = std::make_unique<CryptoEngineController>(sessionStore(), signalKeystore());
        // What was compared in person holds for the old identity only.
        m_cryptoEngine->setPeerIdentityChangedHandler(
            [this](QString userId) { return nearbyVerifiedStore().forget(std::move(userId)); });
        m_cryptoEngine->setPrekeyUploader([this](Session session, std::vector<OrderedJson> oneTime, OrderedJson kyber,
                                                 OrderedJson signedForm) {
            return apiClient().uploadPrekeys(std::move(session), std::move(oneTime), std::move(kyber),
                                             std::move(signedForm));
        });
    }
    return *m_cryptoEngine;
}

// Called from inside the building branches, so a late first read during or after dispose() throws
// instead of bringing a controller to life that nothing would tear down.
void ProviderScope::refuseAfterDispose() const {
    if (m_disposed) throw StateError(QStringLiteral("provider scope disposed"));
}

// The first read has a side effect: it starts restoring the session. The member is assigned before
// startRestore() runs, so a call back into session() during the restore finds this controller and
// does not build a second one.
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

// The colour scheme object comes first because the controller is given its raw address.
ThemeModeController& ProviderScope::themeMode() {
    if (!m_themeMode) {
        m_systemScheme = std::make_unique<SystemColorScheme>();
        m_themeMode = std::make_unique<ThemeModeController>(m_systemScheme.get());
    }
    return *m_themeMode;
}

// The computation is stored, not its result: computeMe looks up the session when it runs, so a
// value computed after a sign-in sees the new session even if this object was built earlier.
AsyncValue<std::optional<MeProfile>>& ProviderScope::me() {
    if (!m_me) {
        AsyncValue<std::optional<MeProfile>>::Compute compute = [this] { return computeMe(this); };
        m_me = std::make_unique<AsyncValue<std::optional<MeProfile>>>(std::move(compute));
    }
    return *m_me;
}

// There is one value per user id, and repeated calls with the same id return the same object. It
// sits behind a pointer, so a returned reference stays good while further ids are added. The id is
// captured by value because the computation can run long after this call has returned.
AsyncValue<ProviderScope::OptionalBytes>& ProviderScope::avatarBytes(const QString& userId) {
    auto& slot = m_avatarBytes[userId];
    if (!slot) {
        AsyncValue<OptionalBytes>::Compute compute = [this, userId] { return computeImage(this, userId, false); };
        slot = std::make_unique<AsyncValue<OptionalBytes>>(std::move(compute));
    }
    return *slot;
}

// Kept in a map apart from the user avatars, so a user and a conversation that share an id do not
// share a picture.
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

ContactsStore& ProviderScope::contacts() {
    if (!m_contacts) {
        refuseAfterDispose();
        m_contacts = std::make_unique<ContactsStore>(database());
    }
    return *m_contacts;
}

ContactsController& ProviderScope::contactsController() {
    if (!m_contactsController) {
        refuseAfterDispose();
        // The controller gets a way to ask for the own user id instead of the id itself, so it
        // follows sign-in and sign-out. Without a session the answer is empty.
        ContactsController::OwnUserId own = [this]() -> std::optional<QString> {
            const std::optional<Session> session = currentSession();
            if (!session) return std::nullopt;
            return session->userId;
        };
        m_contactsController = std::make_unique<ContactsController>(database(), std::move(own));
    }
    return *m_contactsController;
}

ConversationPrefsController& ProviderScope::conversationPrefs() {
    if (!m_conversationPrefs) m_conversationPrefs = std::make_unique<ConversationPrefsController>(secretStore());
    return *m_conversationPrefs;
}

BlockedUsers& ProviderScope::blockedUsers() {
    if (!m_blockedUsers) refuseAfterDispose();
    if (!m_blockedUsers) m_blockedUsers = std::make_unique<BlockedUsers>(database());
    return *m_blockedUsers;
}

BlockedUsersController& ProviderScope::blockedUsersController() {
    if (!m_blockedUsersController) refuseAfterDispose();
    if (!m_blockedUsersController) m_blockedUsersController = std::make_unique<BlockedUsersController>(database());
    return *m_blockedUsersController;
}

PushSettingsController& ProviderScope::pushSettings() {
    if (!m_pushSettings) {
        refuseAfterDispose();
        // Reads the session at each call, so the controller does not hold on to one that has since
        // ended. After disposal currentSession() answers with nothing rather than throwing.
        PushSettingsController::SessionSource source = [this] { return currentSession(); };
        m_pushSettings = std::make_unique<PushSettingsController>(secretStore(), apiClient(), std::move(source));
    }
    return *m_pushSettings;
}

PushRegistration& ProviderScope::pushRegistration() {
    if (!m_pushRegistration) {
        // The registration gets a source for the settings controller, not the controller, so
        // pushSettings() is built when the registration first asks. That call can throw if it
        // happens after dispose().
        PushRegistration::ControllerSource source = [this] { return &pushSettings(); };
        m_pushRegistration = std::make_unique<PushRegistration>(std::move(source));
    }
    return *m_pushRegistration;
}

PendingConversation& ProviderScope::pendingPushConversation() {
    if (!m_pendingPushConversation) m_pendingPushConversation = std::make_unique<PendingConversation>();
    return *m_pendingPushConversation;
}

// Before disposal this read builds the session controller if needed and so starts the restore.
// After disposal session() would throw for a missing controller; the first line turns that case
// into signed out, so callbacks that arrive late get an ordinary answer.
std::optional<Session> ProviderScope::currentSession() {
    if (m_disposed && !m_session) return std::nullopt;
    return session().currentSession();
}

// The flag is set before the first suspension point, so a second call made while the first is
// waiting returns at once. That second call does not wait for the teardown to finish.
QCoro::Task<void> ProviderScope::dispose() {
    if (m_disposed) co_return;
    m_disposed = true;
    if (m_messaging) {
        // Messaging is stopped while the session, the crypto engine and the database still exist.
        // An error from stop() is dropped so that the rest of the teardown still happens.
        try {
            auto stopping = m_messaging->stop();
            co_await stopping;
        } catch (...) {
        }
    }
    // The nearby stack goes before the database closes.
    disposeNearby();
    // From here currentSession() returns nothing, because the scope is disposed and its controller
    // is gone. The registration goes before the push settings it asks for, and the controllers
    // built over the database go before it is closed.
    m_session.reset();
    m_pushRegistration.reset();
    m_pushSettings.reset();
    m_messaging.reset();
    m_cryptoEngine.reset();
    m_conversationPrefs.reset();
    m_contactsController.reset();
    m_contacts.reset();
    m_blockedUsers.reset();
    m_blockedUsersController.reset();
    // Closed only if something has opened it; calling database() here would create it just to
    // close it. The object itself stays until the destructor, and an error from close() reaches
    // the caller.
    if (m_database) {
        auto closing = m_database->close();
        co_await closing;
    }
}

}  // namespace velmor
