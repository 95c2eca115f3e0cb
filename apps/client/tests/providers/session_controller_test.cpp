#include "crypto/velmor_secure_storage.h"
#include "data/local/app_database.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"
#include "velmor/platform/linux_data_protection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// One device: its own vault, database and provider scope over the local service.
struct Device : SignedInDevice {
    Device(DevService& s, QString f) : SignedInDevice(s, std::move(f), {.vault = QStringLiteral("velmor_secrets/vault")}) {}

    SessionController& session() { return scope->session(); }
    Session current() {
        auto s = session().currentSession();
        if (!s) throw std::runtime_error("not signed in");
        return *s;
    }
    bool engineReady() { return scope->cryptoEngine().isReady(); }
    bool messagingStarted() { return scope->messaging().isStarted(); }
    std::optional<Session> saved() { return runTask(scope->apiClient().loadSession()); }
    QByteArray vaultFile(const QString& name) const {
        QFile f(QDir(vaultFolder()).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

class SessionFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }

    DevService& service = DevService::get();
    TempAppData appData;
    std::unique_ptr<Device> device = makeDevice(QStringLiteral("one"));

    std::unique_ptr<Device> makeDevice(const QString& name) {
        return std::make_unique<Device>(service, deviceFolder(appData, name));
    }

    // An account proof for the e-mail address `name`@example.org.
    QString proofFor(Device& d, const QString& name) { return emailProof(d.scope->apiClient(), name); }

    // A new account registered from `d`, with an e-mail proof for its username.
    Session registerOn(Device& d, const QString& prefix) {
        const QString name = uniqueName(prefix);
        runTask(d.session().registerAccount(prefix, name, proofFor(d, name)));
        return d.current();
    }

    // Whether `session`'s token still works at the service.
    int meStatus(const Session& session) {
        try {
            runTask(device->scope->apiClient().fetchMe(session));
            return 200;
        } catch (const ApiException& e) {
            return e.statusCode();
        }
    }
};

template <typename E>
QString failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.messageText();
    }
    return QStringLiteral("(no failure of the expected kind)");
}

}  // namespace

TEST_F(SessionFlow, FreshDeviceIsSignedOutAndStartsNothing) {
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_FALSE(device->engineReady());
    EXPECT_FALSE(device->messagingStarted());
    EXPECT_EQ(runTask(device->scope->me().get()), std::nullopt);
}

TEST_F(SessionFlow, RegisterUploadsKeysAndStartsEverything) {
    const Session s = registerOn(*device, "reg");
    EXPECT_EQ(s.displayName, QStringLiteral("reg"));
    EXPECT_EQ(device->saved(), s);
    EXPECT_TRUE(device->engineReady());
    EXPECT_TRUE(device->messagingStarted());
    EXPECT_EQ(device->scope->messaging().runSession(), s);
    const auto row = runTask(device->scope->database().localUsers.selectByKey(s.userId));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->username, s.username);
    EXPECT_EQ(row->displayName, s.displayName);

    const auto material = runTask(device->scope->signalKeystore().load());
    ASSERT_TRUE(material.has_value());
    EXPECT_GE(material->registrationId, 1);
    EXPECT_LE(material->registrationId, 16383);
    EXPECT_EQ(material->oneTimePrekeyRecords.size(), 5);

    // The uploaded keys belong to the stored material: another account seals to this device from
    // the bundle the service hands out, and this device's engine opens it.
    auto other = makeDevice(QStringLiteral("two"));
    const Session o = registerOn(*other, "peer");
    const OrderedJson json = runTask(other->scope->apiClient().fetchPrekeyBundle(o, s.username));
    const auto bytes = [&](const OrderedJson& obj, const char* key) {
        return decodeBase64Strict(jsonString(obj, key).value_or(QString()).toLatin1()).value_or(QByteArray());
    };
    crypto::PeerPrekeyBundle bundle;
    bundle.userId = s.userId;
    bundle.username = s.username;
    bundle.deviceId = s.deviceId;
    bundle.identityKey = bytes(json, "identity_key");
    bundle.registrationId = jsonInt(json, "registration_id").value_or(-1);
    bundle.signedPrekeyId = jsonInt(json["signed_prekey"], "key_id");
    bundle.signedPrekeyPublicKey = bytes(json["signed_prekey"], "public_key");
    bundle.signedPrekeySignature = bytes(json["signed_prekey"], "signature");
    bundle.kyberPrekeyId = jsonInt(json["kyber_prekey"], "key_id");
    bundle.kyberPrekeyPublicKey = bytes(json["kyber_prekey"], "public_key");
    bundle.kyberPrekeySignature = bytes(json["kyber_prekey"], "signature");
    bundle.oneTimePrekeyId = jsonInt(json["one_time_prekey"], "key_id");
    bundle.oneTimePrekeyPublicKey = bytes(json["one_time_prekey"], "public_key");
    ASSERT_TRUE(bundle.isCompleteForPqxdh());
    EXPECT_EQ(bundle.registrationId, material->registrationId);

    std::shared_ptr<crypto::CryptoEngine> sender = other->scope->cryptoEngine().state();
    ASSERT_TRUE(sender->isReady());
    runTask(sender->ensureSessionFromBundle(bundle));
    crypto::MessageService outgoing(*sender);
    const Envelope sealed = runTask(outgoing.sealDm(QStringLiteral("c1"), QStringLiteral("e1"), QByteArray("hello"),
                                                    s.userId, o.deviceId));
    std::shared_ptr<crypto::CryptoEngine> receiver = device->scope->cryptoEngine().state();
    crypto::MessageService incoming(*receiver);
    EXPECT_EQ(runTask(incoming.openDm(sealed, o.userId)), QByteArray("hello"));
}

TEST_F(SessionFlow, FailedRegistrationIsTheErrorFormAndTheNextTryMakesNewMaterial) {
    const Session taken = registerOn(*device, "dup");
    auto d = makeDevice(QStringLiteral("two"));
    const QString failed = failureText<ApiException>([&] { runTask(d->session().registerAccount("x", taken.username)); });
    EXPECT_FALSE(failed.isEmpty());
    EXPECT_TRUE(std::holds_alternative<session_state::Error>(d->session().state()));
    const QByteArray firstIdentity = runTask(d->scope->signalKeystore().load())->identityKeyPair;

    registerOn(*d, "dup2");
    EXPECT_FALSE(runTask(d->scope->signalKeystore().load())->identityKeyPair == firstIdentity) << "identity kept";
    EXPECT_TRUE(d->session().isSignedIn());
}

TEST_F(SessionFlow, RestoreAfterRestartWritesNothingWhenUnchanged) {
    const Session s = registerOn(*device, "rst");
    device->close();
    const QByteArray vault = device->vaultFile(QStringLiteral("secrets.vault"));
    const QByteArray key = device->vaultFile(QStringLiteral("master.key"));
    const QDateTime modified = QFileInfo(QDir(device->vaultFolder()).filePath("secrets.vault")).lastModified();
    ASSERT_FALSE(vault.isEmpty());

    device->restart();
    EXPECT_EQ(device->current(), s);
    EXPECT_TRUE(device->engineReady());
    EXPECT_TRUE(device->messagingStarted());
    EXPECT_EQ(device->vaultFile(QStringLiteral("secrets.vault")), vault);  // re-sealed bytes would differ
    EXPECT_TRUE(device->vaultFile(QStringLiteral("master.key")) == key) << "master.key changed";
    EXPECT_EQ(QFileInfo(QDir(device->vaultFolder()).filePath("secrets.vault")).lastModified(), modified);
}

TEST_F(SessionFlow, RestoreRefreshesTheProfileFromTheService) {
    const Session s = registerOn(*device, "prof");
    ApiClient& api = device->scope->apiClient();
    runTask(api.updateDisplayName(s, "Renamed Elsewhere"));
    runTask(api.uploadAvatar(s, QByteArray(100, 'p'), "image/png"));

    device->restart();
    const Session restored = device->current();
    EXPECT_EQ(restored.displayName, QStringLiteral("Renamed Elsewhere"));
    EXPECT_TRUE(restored.hasAvatar);
    EXPECT_TRUE(restored.deviceToken == s.deviceToken) << "device token differs";
    EXPECT_EQ(device->saved(), restored);
}

TEST_F(SessionFlow, RevokedDeviceIsSignedOutAtRestore) {
    const Session a = registerOn(*device, "rev");
    auto second = makeDevice(QStringLiteral("two"));
    const DeviceLinkCode code = runTask(device->scope->apiClient().createDeviceLinkCode(a));
    runTask(second->session().linkDeviceByCode(code.qrPayload));
    const Session b = second->current();
    EXPECT_EQ(b.userId, a.userId);
    EXPECT_NE(b.deviceId, a.deviceId);
    EXPECT_TRUE(second->engineReady());
    runTask(second->scope->apiClient().revokeDevice(b, a.deviceId));

    device->restart();
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_EQ(device->saved(), std::nullopt);
    EXPECT_FALSE(device->engineReady());
    EXPECT_FALSE(device->messagingStarted());
}

TEST_F(SessionFlow, UnreachableServiceIsTheErrorFormAndStartsNothing) {
    const Session s = registerOn(*device, "off");
    device->restart(QStringLiteral("https://127.0.0.1:1"));
    ASSERT_TRUE(std::holds_alternative<session_state::Error>(device->session().state()));
    const auto& error = std::get<session_state::Error>(device->session().state());
    try {
        std::rethrow_exception(error.error);
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 0);
    } catch (...) {
        ADD_FAILURE() << "expected an ApiException";
    }
    EXPECT_FALSE(device->engineReady());
    EXPECT_FALSE(device->messagingStarted());
    EXPECT_EQ(device->saved(), s);  // kept for the next start
}

TEST_F(SessionFlow, LinkByAccountProof) {
    const QString name = uniqueName("lnk");
    runTask(device->session().registerAccount("Lin", name, proofFor(*device, name)));
    const Session a = device->current();

    auto second = makeDevice(QStringLiteral("two"));
    runTask(second->session().linkDevice(proofFor(*second, name)));
    const Session b = second->current();
    EXPECT_EQ(b.userId, a.userId);
    EXPECT_EQ(b.username, a.username);
    EXPECT_NE(b.deviceId, a.deviceId);
    EXPECT_EQ(second->saved(), b);
    EXPECT_TRUE(second->engineReady());
    EXPECT_TRUE(second->messagingStarted());
    const auto me = runTask(second->scope->me().get());
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->devices.size(), 2);
}

TEST_F(SessionFlow, LinkByUnknownCodeFailsIntoTheErrorForm) {
    const QString text = failureText<ApiException>([&] { runTask(device->session().linkDeviceByCode("nope")); });
    EXPECT_FALSE(text.isEmpty());
    EXPECT_TRUE(std::holds_alternative<session_state::Error>(device->session().state()));
    EXPECT_FALSE(device->messagingStarted());
}

TEST_F(SessionFlow, SignOutTellsTheServiceAndKeepsTheMaterial) {
    const Session s = registerOn(*device, "out");
    ApiClient* api = &device->scope->apiClient();
    AppDatabase* db = &device->scope->database();
    crypto::SignalKeystore* keystore = &device->scope->signalKeystore();
    const auto material = runTask(device->scope->signalKeystore().load());
    const QByteArray identity = runTask(device->scope->identityKeystore().publicKeyBytes());

    runTask(device->session().signOut());
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_EQ(meStatus(s), 401);
    EXPECT_EQ(device->saved(), std::nullopt);
    EXPECT_FALSE(device->engineReady());
    EXPECT_FALSE(device->messagingStarted());
    EXPECT_TRUE(runTask(device->scope->signalKeystore().load())->identityKeyPair == material->identityKeyPair)
        << "identity differs";
    EXPECT_EQ(runTask(device->scope->identityKeystore().publicKeyBytes()), identity);
    EXPECT_TRUE(runTask(device->scope->database().localUsers.selectByKey(s.userId)).has_value());

    // Signing in again keeps the services and makes new material.
    const quint64 before = device->scope->me().generation();
    registerOn(*device, "out2");
    EXPECT_EQ(&device->scope->apiClient(), api);
    EXPECT_EQ(&device->scope->database(), db);
    EXPECT_EQ(&device->scope->signalKeystore(), keystore);
    EXPECT_FALSE(runTask(device->scope->signalKeystore().load())->identityKeyPair == material->identityKeyPair)
        << "identity kept";
    EXPECT_TRUE(spinUntil([&] { return device->scope->me().generation() > before; }));
}

TEST_F(SessionFlow, SignOutIgnoresServiceFailures) {
    registerOn(*device, "outf");
    service.devCall("POST", "/_dev/fail", OrderedJson{{"path", "/v1/auth/logout"}, {"status", 500}, {"count", 1}});
    runTask(device->session().signOut());
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_EQ(device->saved(), std::nullopt);
    EXPECT_FALSE(device->engineReady());
}

TEST_F(SessionFlow, SignOutWhileSignedOutAsksNothingOfTheService) {
    service.devCall("DELETE", "/_dev/requests");
    runTask(device->session().signOut());
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_TRUE(service.logged(QStringLiteral("/v1/auth/logout")).isEmpty());
    EXPECT_FALSE(device->messagingStarted());
}

TEST_F(SessionFlow, DeleteAccountAsksTheServiceFirstThenWipes) {
    EXPECT_EQ(failureText<StateError>([&] { runTask(device->session().deleteAccount("x")); }),
              QStringLiteral("not signed in"));

    const Session s = registerOn(*device, "del");
    crypto::PeerPrekeyBundle peer;
    peer.userId = QStringLiteral("peer-1");
    peer.username = QStringLiteral("peer");
    peer.identityKey = QByteArray(33, 1);
    runTask(device->scope->sessionStore().savePeerBundle(peer));
    runTask(device->scope->groupMessageService().createOutgoingKey(QStringLiteral("g1"), s.deviceId, s.userId));

    // Refused by the service: nothing local happens.
    EXPECT_NE(failureText<ApiException>([&] { runTask(device->session().deleteAccount("someone_else")); }),
              QStringLiteral("(no failure of the expected kind)"));
    EXPECT_TRUE(device->session().isSignedIn());
    EXPECT_TRUE(device->messagingStarted());
    EXPECT_TRUE(runTask(device->scope->sessionStore().loadPeerBundle(peer.userId)).has_value());

    runTask(device->session().deleteAccount(s.username));
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_EQ(meStatus(s), 401);
    EXPECT_FALSE(device->engineReady());
    EXPECT_FALSE(device->messagingStarted());
    EXPECT_TRUE(runTask(device->scope->database().localUsers.select()).empty());
    EXPECT_TRUE(runTask(device->scope->database().localPeerBundles.select()).empty());
    EXPECT_EQ(runTask(device->scope->signalKeystore().load()), std::nullopt);
    EXPECT_EQ(runTask(device->store->read(device->scope->scopedKey("velmor.identity.seed"))), std::nullopt);
    EXPECT_EQ(device->saved(), std::nullopt);
    // The sender keys held in memory went with the wiped store.
    EXPECT_EQ(runTask(device->scope->senderKeyStore().load(QStringLiteral("g1"), s.deviceId, s.userId)), std::nullopt);
}

TEST_F(SessionFlow, DisplayNameRules) {
    EXPECT_EQ(failureText<StateError>([&] { runTask(device->session().updateDisplayName("Ann")); }),
              QStringLiteral("not signed in"));
    const Session s = registerOn(*device, "dn");
    const QString tooLong = QStringLiteral("display name must be 1\u201364 characters");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 code units
    struct Case {
        QString given;
        std::optional<QString> stored;  // none: refused with tooLong
    } cases[] = {
        {QStringLiteral("  Ann B  "), QStringLiteral("Ann B")},
        {QString(64, QLatin1Char('a')), QString(64, QLatin1Char('a'))},
        {QString(65, QLatin1Char('a')), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QString(), std::nullopt},
        {emoji.repeated(32), emoji.repeated(32)},
        {emoji.repeated(32) + QLatin1Char('x'), std::nullopt},
    };
    for (const Case& c : cases) {
        if (!c.stored) {
            EXPECT_EQ(failureText<ArgumentError>([&] { runTask(device->session().updateDisplayName(c.given)); }),
                      tooLong)
                << c.given.size();
            continue;
        }
        runTask(device->session().updateDisplayName(c.given));
        EXPECT_EQ(device->current().displayName, *c.stored);
        EXPECT_EQ(device->saved()->displayName, *c.stored);
        EXPECT_EQ(runTask(device->scope->database().localUsers.selectByKey(s.userId))->displayName, *c.stored);
        EXPECT_EQ(runTask(device->scope->apiClient().fetchMe(s)).displayName, *c.stored);
    }
}

TEST_F(SessionFlow, ProfilePhotoRules) {
    EXPECT_EQ(failureText<StateError>([&] { runTask(device->session().removeProfilePhoto()); }),
              QStringLiteral("not signed in"));
    const Session s = registerOn(*device, "pic");
    service.devCall("DELETE", "/_dev/requests");
    EXPECT_EQ(failureText<StateError>([&] {
                  runTask(device->session().uploadProfilePhoto(QByteArray(2097153, 'x'), "image/png"));
              }),
              QStringLiteral("Profile photo must be under 2 MB"));
    EXPECT_TRUE(service.logged(QStringLiteral("/v1/me/avatar")).isEmpty());
    EXPECT_FALSE(device->current().hasAvatar);

    // Each change invalidates the picture after it; earlier invalidations (the sign-in's) may still
    // be on their way, so each wait counts from just before its own change.
    auto& avatar = device->scope->avatarBytes(s.userId);
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    const QByteArray photo(2097152, 'y');
    const quint64 beforeUpload = avatar.generation();
    runTask(device->session().uploadProfilePhoto(photo, "image/png"));
    EXPECT_TRUE(device->current().hasAvatar);
    EXPECT_TRUE(device->saved()->hasAvatar);
    EXPECT_TRUE(spinUntil([&] { return avatar.generation() > beforeUpload; }));
    EXPECT_EQ(runTask(avatar.get()), photo);

    const quint64 beforeRemoval = avatar.generation();
    runTask(device->session().removeProfilePhoto());
    EXPECT_FALSE(device->current().hasAvatar);
    EXPECT_FALSE(device->saved()->hasAvatar);
    EXPECT_TRUE(spinUntil([&] { return avatar.generation() > beforeRemoval; }));
    EXPECT_EQ(runTask(device->scope->avatarBytes(s.userId).get()), std::nullopt);
}

TEST_F(SessionFlow, FailedKeyUploadTakesTheSignInBack) {
    service.devCall("DELETE", "/_dev/requests");
    service.devCall("POST", "/_dev/fail", OrderedJson{{"path", "/v1/keys/prekeys"}, {"status", 500}, {"count", 1}});
    const QString name = uniqueName("keys");
    const QString proof = proofFor(*device, name);
    try {
        runTask(device->session().registerAccount("Keys", name, proof));
        ADD_FAILURE() << "the sign-in should fail";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
    EXPECT_TRUE(std::holds_alternative<session_state::Error>(device->session().state()));
    EXPECT_EQ(device->saved(), std::nullopt);
    EXPECT_FALSE(device->messagingStarted());
    EXPECT_FALSE(device->engineReady());
    EXPECT_EQ(service.logged(QStringLiteral("/v1/auth/logout")), QStringList{QStringLiteral("POST /v1/auth/logout 204")});

    device->restart();
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
}

TEST_F(SessionFlow, ProfileProvidersFollowTheSession) {
    service.devCall("DELETE", "/_dev/requests");
    EXPECT_EQ(runTask(device->scope->avatarBytes(QString()).get()), std::nullopt);
    EXPECT_EQ(runTask(device->scope->avatarBytes(QStringLiteral("someone")).get()), std::nullopt);
    EXPECT_EQ(runTask(device->scope->conversationAvatarBytes(QStringLiteral("c1")).get()), std::nullopt);
    EXPECT_EQ(runTask(device->scope->me().get()), std::nullopt);
    EXPECT_TRUE(service.logged(QStringLiteral("/v1/users/someone/avatar")).isEmpty());
    EXPECT_TRUE(service.logged(QStringLiteral("/v1/me")).isEmpty());

    const Session s = registerOn(*device, "me");
    ASSERT_TRUE(spinUntil([&] { return device->scope->me().generation() > 0; }));
    const auto me = runTask(device->scope->me().get());
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->displayName, s.displayName);
    // An unknown conversation is refused by the service: no image, no failure.
    EXPECT_EQ(runTask(device->scope->conversationAvatarBytes(QStringLiteral("c1")).get()), std::nullopt);
    device->scope->conversationAvatarBytes(QStringLiteral("c1")).invalidate();
    EXPECT_EQ(runTask(device->scope->conversationAvatarBytes(QStringLiteral("c1")).get()), std::nullopt);
}

TEST_F(SessionFlow, OneGroupServiceOverTheOneSenderKeyStore) {
    EXPECT_EQ(&device->scope->groupMessageService(), &device->scope->groupMessageService());
    crypto::GroupMessageService& groups = device->scope->groupMessageService();
    const crypto::SenderKeyRecord own =
        runTask(groups.createOutgoingKey(QStringLiteral("g1"), QStringLiteral("d1"), QStringLiteral("u1")));
    EXPECT_EQ(runTask(device->scope->senderKeyStore().load(QStringLiteral("g1"), QStringLiteral("d1"),
                                                          QStringLiteral("u1"))),
              own);
}

TEST_F(SessionFlow, DisposeStopsMessagingAndClosesTheDatabase) {
    registerOn(*device, "bye");
    EXPECT_TRUE(device->messagingStarted());
    AppDatabase& db = device->scope->database();
    runTask(device->scope->dispose());
    EXPECT_TRUE(device->scope->disposed());
    EXPECT_ANY_THROW(runTask(db.localUsers.select()));
    EXPECT_THROW(device->scope->messaging(), StateError);
}
