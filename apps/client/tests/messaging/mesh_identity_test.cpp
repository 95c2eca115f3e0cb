// Identities and pre-keys between real devices (own vault, database and scope each) over the local
// service; the mesh carried by the simulated airspace.

#include "crypto/velmor_secure_storage.h"
#include "data/local/app_database.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_bundle.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/signal/signal_protocol.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/text.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/mesh_engine.h"
#include "velmor/mesh/nearby_discovery.h"
#include "velmor/mesh/testing/airspace.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;

    MessagingController& messaging() { return scope->messaging(); }
    Session current() { return scope->session().currentSession().value(); }
    std::vector<LocalMessage> allMessages() { return runTask(scope->database().localMessages.select()); }
    std::vector<LocalMessage> messages(const QString& conversationId) {
        return runTask(scope->database().localMessages.select(
            SqlSelect().where(LocalMessagesTable::conversationId.eq(conversationId))));
    }
};

bool opened(const std::vector<LocalMessage>& rows, const QByteArray& payload) {
    for (const auto& m : rows)
        if (!m.decryptFailed && m.payload == payload) return true;
    return false;
}

// One radio of the airspace with its mesh engine and transport.
struct Radio {
    Radio(SimulatedAirspace& air, SimulatedAirspace::DeviceId id)
        : engine(std::make_shared<MeshEngine>(std::make_unique<SimulatedMeshLink>(air, id))), transport(engine) {}
    std::shared_ptr<MeshEngine> engine;
    BleMeshTransport transport;
    MutableNearbyDiscovery discovery;
};

class CryptoDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }

    DevService& service = DevService::get();
    TempAppData appData;

    std::unique_ptr<Device> makeDevice(const QString& prefix) {
        auto d = test::makeDevice<Device>(service, appData, prefix);
        EXPECT_TRUE(eventually([&] { return d->messaging().connected(); }));
        return d;
    }
};

}  // namespace

TEST_F(CryptoDevices, AForgedContactOverTheMeshAfterARestartOpensNothingAndReadsNoReply) {
    auto alice = makeDevice("mi_a");
    auto bob = makeDevice("mi_b");
    auto mallory = makeDevice("mi_m");
    const Session b = bob->current();

    // Alice and Bob talk over the cloud: both sides hold the session and each other's identity.
    const QString dm = runTask(bob->messaging().startDm(alice->current().username));
    runTask(bob->messaging().sendText(dm, QStringLiteral("hello alice")));
    ASSERT_TRUE(eventually([&] { return opened(alice->messages(dm), "hello alice"); }));
    runTask(alice->messaging().sendText(dm, QStringLiteral("hello bob")));
    ASSERT_TRUE(eventually([&] { return opened(bob->messages(dm), "hello bob"); }));

    alice->restart();
    const Session a = alice->current();
    ASSERT_TRUE(eventually([&] { return alice->messaging().connected(); }));

    // Alice switches Nearby on; Mallory's device is in range and announces itself as Bob.
    SimulatedAirspace air;
    Radio aliceRadio(air, air.addDevice(QStringLiteral("alice")));
    Radio malloryRadio(air, air.addDevice(QStringLiteral("mallory")));
    air.connect(0, 1);
    aliceRadio.discovery.start();
    runTask(alice->messaging().attachNearby(&aliceRadio.discovery,
                                            IdentityBeacon{a.userId, a.deviceId, a.username, a.username, std::nullopt},
                                            &aliceRadio.transport));
    malloryRadio.transport.setLocalBeacon(IdentityBeacon{b.userId, b.deviceId, b.username, b.username, std::nullopt});
    runTask(malloryRadio.transport.start());

    // Mallory seals with her own identity from Alice's published bundle, and sends it as Bob.
    auto malloryEngine = mallory->scope->cryptoEngine().state();
    const OrderedJson bundleJson = runTask(mallory->scope->apiClient().fetchPrekeyBundle(mallory->current(), a.username));
    runTask(malloryEngine->ensureSessionFromBundle(bundleFromJson(bundleJson)));
    const QByteArray forged = runTask(malloryEngine->encryptDm(QByteArray("send the codes to me"), a.userId));
    Envelope e;
    e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    e.type = EnvelopeType::dm;
    e.senderDeviceId = b.deviceId;
    e.recipientUserIds = {a.userId};
    e.conversationId = dm;
    e.ciphertext = forged;
    e.createdAt = QDateTime::currentDateTimeUtc();
    bool heard = false;
    QObject::connect(&aliceRadio.transport, &MessageTransport::incoming,
                     [&](const IncomingEnvelope& in) { heard = heard || in.envelope.id == e.id; });
    runTask(malloryRadio.transport.send(OutgoingEnvelope{e}));
    // The envelope reaches Alice's chain, which refuses it: a mesh packet that does not open is
    // dropped, so nothing is stored for it.
    ASSERT_TRUE(eventually([&] { return heard; }));
    spinUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(runTask(alice->scope->database().localMessages.selectByKey(e.id)).has_value());

    // Nothing opened in the chat with Bob, or anywhere.
    EXPECT_FALSE(opened(alice->allMessages(), "send the codes to me"));

    // Alice's reply is sealed for the real Bob: Mallory, holding the ciphertext, reads nothing.
    runTask(alice->messaging().sendText(dm, QStringLiteral("the codes are 1234")));
    ASSERT_TRUE(eventually([&] { return opened(bob->messages(dm), "the codes are 1234"); }));
    const std::vector<OrderedJson> listed = runTask(bob->scope->apiClient().listEnvelopes(b, dm));
    int tried = 0;
    for (const OrderedJson& entry : listed) {
        if (jsonString(entry, "sender_device_id").value_or(QString()) != a.deviceId) continue;
        Envelope captured;
        captured.type = EnvelopeType::dm;
        captured.ciphertext = *decodeBase64Strict(QByteArray::fromStdString(entry.at("ciphertext").get<std::string>()));
        ++tried;
        bool read = true;
        try {
            const QByteArray plain = runTask(malloryEngine->decryptDm(captured, a.userId));
            read = plain.contains("1234");
        } catch (...) {
            read = false;
        }
        EXPECT_FALSE(read);
    }
    EXPECT_GE(tried, 1);

    runTask(alice->messaging().detachNearby());
    runTask(malloryRadio.transport.stop());
}

// Nobody compared numbers with Bob and Alice holds no session with him: a first message under Bob's
// name opens only with the key the service names for Bob's account. Mallory's, sealed with her own
// identity, opens nothing and writes no chat; Bob's own then opens into one.
TEST_F(CryptoDevices, AFirstMessageUnderAnAccountsNameOpensOnlyWithTheServicesKeyForIt) {
    auto alice = makeDevice("fa_a");
    auto bob = makeDevice("fa_b");
    auto mallory = makeDevice("fa_m");
    const Session a = alice->current(), b = bob->current();
    SimulatedAirspace air;
    Radio aliceRadio(air, air.addDevice(QStringLiteral("alice")));
    Radio otherRadio(air, air.addDevice(QStringLiteral("other")));
    air.connect(0, 1);
    aliceRadio.discovery.start();
    runTask(alice->messaging().attachNearby(&aliceRadio.discovery,
                                            IdentityBeacon{a.userId, a.deviceId, a.username, a.username, std::nullopt},
                                            &aliceRadio.transport));
    runTask(otherRadio.transport.start());
    // Bob's beacon names his account.
    BeaconIdentity heard;
    heard.userId = b.userId;
    heard.username = b.username;
    heard.deviceId = b.deviceId;
    heard.displayName = QStringLiteral("Bob");
    aliceRadio.discovery.applyIdentityBeacon(QStringLiteral("user:") + b.userId, heard);

    const auto firstMessage = [&](Device& from, const QByteArray& text) {
        auto engine = from.scope->cryptoEngine().state();
        runTask(engine->ensureSessionFromBundle(
            bundleFromJson(runTask(from.scope->apiClient().fetchPrekeyBundle(from.current(), a.username)))));
        Envelope e;
        e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        e.type = EnvelopeType::dm;
        e.senderDeviceId = b.deviceId;
        e.recipientUserIds = {a.userId};
        e.ciphertext = runTask(engine->encryptDm(text, a.userId));
        e.createdAt = QDateTime::currentDateTimeUtc();
        return e;
    };
    otherRadio.transport.setLocalBeacon(IdentityBeacon{b.userId, b.deviceId, b.username, b.username, std::nullopt});
    const Envelope forged = firstMessage(*mallory, "it is me, bob");
    const Envelope real = firstMessage(*bob, "it is really me");
    runTask(otherRadio.transport.send(OutgoingEnvelope{forged}));
    runTask(otherRadio.transport.send(OutgoingEnvelope{real}));
    ASSERT_TRUE(eventually([&] { return runTask(alice->scope->database().localMessages.selectByKey(real.id)).has_value(); }));

    EXPECT_FALSE(runTask(alice->scope->database().localMessages.selectByKey(forged.id)).has_value());
    EXPECT_FALSE(opened(alice->allMessages(), "it is me, bob"));
    EXPECT_TRUE(opened(alice->allMessages(), "it is really me"));
    const auto chats = runTask(alice->scope->database().localConversations.select());
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].peerUserId, b.userId);
    EXPECT_EQ(runTask(alice->scope->database().localSignalSessions.selectByKey(b.userId))->identityKey,
              std::dynamic_pointer_cast<crypto::SignalProtocolEngine>(bob->scope->cryptoEngine().state())->identityPublicKey());

    runTask(alice->messaging().detachNearby());
    runTask(otherRadio.transport.stop());
}

// One-time pre-keys that sessions were built from leave the device, and a low stock is topped up
// through the service's pre-key upload with new ids.
TEST_F(CryptoDevices, UsedOneTimePreKeysAreDeletedAndTheStockIsToppedUp) {
    auto alice = makeDevice("pk_a");
    const QString username = alice->current().username;
    for (int i = 0; i < 3; ++i) {
        auto peer = makeDevice(QStringLiteral("pk_p%1").arg(i));
        const QString dm = runTask(peer->messaging().startDm(username));
        runTask(peer->messaging().sendText(dm, QStringLiteral("hello %1").arg(i)));
        ASSERT_TRUE(eventually([&] { return opened(alice->messages(dm), QStringLiteral("hello %1").arg(i).toUtf8()); }));
    }
    auto storedIds = [&] {
        QList<std::uint32_t> ids;
        const auto set = runTask(alice->scope->signalKeystore().load());
        for (const QByteArray& r : set->oneTimePrekeyRecords)
            ids.append(signal::PreKeyRecord::deserialize(signal::Bytes(r.begin(), r.end())).id());
        return ids;
    };
    // Keys 1 to 3 went with the three sessions; 6 to 10 were added when two were left.
    ASSERT_TRUE(eventually([&] { return storedIds().size() == 7; })) << storedIds().size();
    EXPECT_EQ(storedIds(), (QList<std::uint32_t>{4, 5, 6, 7, 8, 9, 10}));

    // The service hands out the rest of the old stock, then the new keys.
    auto other = makeDevice("pk_q");
    QList<int> handedOut;
    for (int i = 0; i < 3; ++i) {
        const OrderedJson bundle = runTask(other->scope->apiClient().fetchPrekeyBundle(other->current(), username));
        handedOut.append(bundle.contains("one_time_prekey") ? bundle["one_time_prekey"]["key_id"].get<int>() : -1);
    }
    EXPECT_EQ(handedOut, (QList<int>{4, 5, 6}));

    // After a restart the used keys stay gone.
    alice->restart();
    EXPECT_EQ(storedIds(), (QList<std::uint32_t>{4, 5, 6, 7, 8, 9, 10}));
}

// The engine controller's hook sees every taken identity change, across activations, before the
// new identity is stored; its failure refuses the change.
TEST_F(CryptoDevices, TheIdentityChangeHookRunsBeforeANewIdentityIsStored) {
    auto alice = makeDevice("ih_a");
    auto bob = makeDevice("ih_b");
    const Session b = bob->current();
    const QString dm = runTask(alice->messaging().startDm(b.username));
    runTask(alice->messaging().sendText(dm, QStringLiteral("hi")));
    alice->restart();
    CryptoEngineController& controller = alice->scope->cryptoEngine();
    AppDatabase& db = alice->scope->database();
    std::vector<QString> hooked, signalled;
    std::optional<QByteArray> storedAtHook;
    bool refuse = true;
    controller.setPeerIdentityChangedHandler([&](QString userId) -> QCoro::Task<void> {
        auto reading = db.localSignalSessions.selectByKey(userId);
        const std::optional<LocalSignalSession> row = co_await reading;
        storedAtHook = row ? row->identityKey : std::nullopt;
        hooked.push_back(userId);
        if (refuse) throw std::runtime_error("verifications could not be dropped");
    });
    QObject::connect(&controller, &CryptoEngineController::peerIdentityChanged,
                     [&](const QString& userId) { signalled.push_back(userId); });
    const auto before = runTask(db.localSignalSessions.selectByKey(b.userId))->identityKey;
    ASSERT_TRUE(before.has_value());

    // Bob's account comes back with a new identity (a reinstall), as the service's bundle says.
    const crypto::GeneratedSignalPrekeySet fresh = crypto::SignalMaterial::generate();
    crypto::PeerPrekeyBundle bundle;
    bundle.userId = b.userId;
    bundle.username = b.username;
    bundle.displayName = b.username;
    bundle.deviceId = b.deviceId;
    bundle.identityKey = fresh.identityPublicKey;
    bundle.registrationId = fresh.registrationId;
    auto bytes = [](const OrderedJson& form, const char* key) {
        return *decodeBase64Strict(QByteArray::fromStdString(form.at(key).get<std::string>()));
    };
    bundle.signedPrekeyId = 1;
    bundle.signedPrekeyPublicKey = bytes(fresh.signedPrekeyUploadForm, "public_key");
    bundle.signedPrekeySignature = bytes(fresh.signedPrekeyUploadForm, "signature");
    bundle.kyberPrekeyId = 1;
    bundle.kyberPrekeyPublicKey = bytes(fresh.kyberPrekeyUploadForm, "public_key");
    bundle.kyberPrekeySignature = bytes(fresh.kyberPrekeyUploadForm, "signature");
    auto engine = controller.state();
    EXPECT_ANY_THROW(runTask(engine->ensureSessionFromBundle(bundle)));
    EXPECT_EQ(runTask(db.localSignalSessions.selectByKey(b.userId))->identityKey, before) << "a failed hook refuses";
    EXPECT_TRUE(signalled.empty());

    refuse = false;
    runTask(engine->ensureSessionFromBundle(bundle));
    EXPECT_EQ(hooked, (std::vector<QString>{b.userId, b.userId}));
    EXPECT_EQ(storedAtHook, before) << "the hook ran before the new identity was stored";
    EXPECT_EQ(signalled, std::vector<QString>{b.userId});
    EXPECT_EQ(runTask(db.localSignalSessions.selectByKey(b.userId))->identityKey, fresh.identityPublicKey);
}
