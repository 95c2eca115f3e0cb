#include "ble_mesh_plugin.h"
#include "crypto/velmor_secure_storage.h"
#include "providers/nearby_enabled_controller.h"
#include "features/nearby/nearby_page_controller.h"
#include "features/chats/conversation_controller.h"
#include "data/local/app_database.h"
#include "host_messenger.h"
#include "providers/nearby_identity.h"
#include "nearby/nearby_verified_store.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "simulated_air.h"
#include "velmor/crypto/safety_number.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// The device's vault, whose reads or writes of the verified set fail while told to.
class VerifiedSetVault final : public VelmorSecretStore {
public:
    VelmorSecretStore* inner = nullptr;
    bool failReads = false, failWrites = false;
    QCoro::Task<std::optional<QString>> read(QString key) override {
        check(key, failReads);
        auto reading = inner->read(std::move(key));
        co_return co_await reading;
    }
    QCoro::Task<void> write(QString key, std::optional<QString> value) override {
        check(key, failWrites);
        auto writing = inner->write(std::move(key), std::move(value));
        co_await writing;
    }
    QCoro::Task<void> remove(QString key) override {
        check(key, failWrites);
        auto removing = inner->remove(std::move(key));
        co_await removing;
    }
    QCoro::Task<void> deleteAll() override {
        auto deleting = inner->deleteAll();
        co_await deleting;
    }

private:
    static void check(const QString& key, bool fail) {
        if (fail && key.startsWith(QStringLiteral("velmor.nearby_verified")))
            throw StateError(QStringLiteral("the vault could not be used"));
    }
};

// One person's program: vault, database, scope, and the host's messenger with the radio plugin on
// the simulated air (or on an air that is not there).
struct Person : SignedInDevice {
    VerifiedSetVault vault;
    host::HostMessenger messenger;
    std::unique_ptr<radio::BleMeshPlugin> plugin;
    std::unique_ptr<NearbyPageController> page;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::vector<QString> messages, paths;

    Person(DevService& s, QString f, const QString& airName, bool withHost = true)
        : SignedInDevice(s, std::move(f), {.openNow = false}) {
        plugin = std::make_unique<radio::BleMeshPlugin>(messenger, std::make_unique<radio::SimulatedRadioBackend>(airName));
        options.configure = [this, withHost](ProviderScopeConfig& config) {
            if (withHost) config.messenger = &messenger;
            vault.inner = config.secrets;
            config.secrets = &vault;
        };
        open();
        page = std::make_unique<NearbyPageController>(*scope);
        tester = std::make_unique<QAbstractItemModelTester>(page->peers(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        QObject::connect(page.get(), &NearbyPageController::transientMessage, [this](const QString& t, int) { messages.push_back(t); });
        QObject::connect(page.get(), &NearbyPageController::navigate, [this](const QString& p) { paths.push_back(p); });
    }
    ~Person() {
        page.reset();
        plugin->shutdown();
        close();
    }
    Session session() const { return scope->currentSession().value(); }
    QByteArray identityKey() {
        auto engine = std::dynamic_pointer_cast<crypto::SignalProtocolEngine>(scope->cryptoEngine().state());
        return engine ? engine->identityPublicKey() : QByteArray();
    }
    std::optional<NearbyPeer> peerFor(const QString& userId) const {
        for (const auto& p : page->peers()->peers())
            if (p.userId == userId && p.hasAccountIdentity()) return p;
        return std::nullopt;
    }
    int rowOf(const QString& userId) const {
        const auto& list = page->peers()->peers();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].userId == userId) return static_cast<int>(i);
        return -1;
    }
};

class NearbyScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }

    DevService& service = DevService::get();
    TempAppData appData;
    QTemporaryDir airDir;
    radio::SimulatedAirBroker broker;

    void SetUp() override {
        broker.setAdvertisingInterval(50);
        ASSERT_TRUE(broker.listen(airDir.filePath(QStringLiteral("air"))));
    }

    std::unique_ptr<Person> person(const QString& name, bool withAir = true, bool withHost = true) {
        return std::make_unique<Person>(service, deviceFolder(appData, name), withAir ? broker.serverName() : airDir.filePath(QStringLiteral("none")),
                                        withHost);
    }
    Session registerOn(Person& p, const QString& prefix) {
        signUp(*p.scope, prefix, uniqueName(prefix));
        return p.session();
    }
    // Both on, connected on the air, and each lists the other by account.
    void meet(Person& a, Person& b) {
        runTask(a.page->switchTo(true, true));
        runTask(b.page->switchTo(true, true));
        ASSERT_TRUE(a.page->enabled() && b.page->enabled());
        ASSERT_TRUE(spinUntil([&] { return a.plugin->connectedCount() == 1 && b.plugin->connectedCount() == 1; }));
        // The beacon sent at start reached nobody; the next period's does.
        runTask(a.scope->nearbyBleTransport().announceIdentity());
        runTask(b.scope->nearbyBleTransport().announceIdentity());
        ASSERT_TRUE(spinUntil([&] { return a.peerFor(b.session().userId) && b.peerFor(a.session().userId); }));
    }
};

TEST_F(NearbyScreen, TwoPeopleMeetCompareTheNumberAndOpenTheChat) {
    auto ana = person("ana"), ben = person("ben");
    const Session a = registerOn(*ana, "ana"), b = registerOn(*ben, "ben");
    EXPECT_EQ(ana->page->switchSubtitle(), QStringLiteral("Off until you need it \u2014 cloud chats still work"));
    meet(*ana, *ben);
    EXPECT_EQ(ana->page->switchSubtitle(), QStringLiteral("Bluetooth is looking for other Velmor users"));
    EXPECT_EQ(ana->peerFor(b.userId)->username, b.username);
    EXPECT_TRUE(ana->messages.empty());

    // The sheet's number is the conversation screen's: the two account identity keys.
    const crypto::SafetyNumber expected = crypto::SafetyNumber::fromIdentityKeys(ana->identityKey(), ben->identityKey());
    auto opening = ana->page->openNearbyChat(*ana->peerFor(b.userId));
    ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::Number; }));
    EXPECT_EQ(ana->page->sheetDigits(), expected.digits);
    EXPECT_EQ(ana->page->sheetUsername(), b.username);
    EXPECT_FALSE(ana->page->sheetKeyWarning());
    QString digits = expected.digits;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    ASSERT_EQ(digits.size(), 60);
    EXPECT_EQ(ana->page->sheetQrText(), QStringLiteral("velmor:safety:") + digits);
    // The other side computes the same number.
    const FirstMeetingNumber theirs = runTask(computeFirstMeetingNumber(*ben->scope, *ben->peerFor(a.userId)));
    ASSERT_TRUE(theirs.number);
    EXPECT_EQ(theirs.number->digits, expected.digits);

    // Cancel: nothing stored, nothing opened.
    ana->page->answerSheet(NearbyPageController::AnswerCancel);
    runTask(std::move(opening));
    EXPECT_TRUE(ana->paths.empty());
    const QString fingerprint = NearbyVerifiedStore::fingerprintOf(ben->identityKey());
    EXPECT_FALSE(runTask(ana->scope->nearbyVerifiedStore().isVerified(b.userId, fingerprint)));

    // Numbers match: stored with the key's fingerprint, and the chat opens.
    auto again = ana->page->openNearbyChat(*ana->peerFor(b.userId));
    ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::Number; }));
    ana->page->answerSheet(NearbyPageController::AnswerMatch);
    runTask(std::move(again));
    ASSERT_EQ(ana->paths.size(), 1u);
    EXPECT_TRUE(ana->paths[0].startsWith(QStringLiteral("/chats/")));
    EXPECT_TRUE(runTask(ana->scope->nearbyVerifiedStore().isVerified(b.userId, fingerprint)));

    // A later tap opens the chat at once.
    runTask(ana->page->openNearbyChat(*ana->peerFor(b.userId)));
    EXPECT_EQ(ana->page->sheet(), NearbyPageController::SheetState::Closed);
    ASSERT_EQ(ana->paths.size(), 2u);
    EXPECT_EQ(ana->paths[1], ana->paths[0]);
}

// A nearby chat whose peer's number was not compared asks for it on opening, before anything is
// sent; "match" records the key's fingerprint. Opened again it asks nothing and sends; a cloud chat
// with the same person never asks.
TEST_F(NearbyScreen, AnUnverifiedNearbyChatShowsTheFirstMeetingSheetBeforeAnythingIsSent) {
    auto ana = person("ana"), ben = person("ben");
    registerOn(*ana, "ana");
    const Session b = registerOn(*ben, "ben");
    meet(*ana, *ben);
    const QString id = runTask(ana->scope->messaging().startNearbyDm(QStringLiteral("Ben"), b.userId, b.username));
    ASSERT_TRUE(isNearbyConversationId(id));
    const QString fingerprint = NearbyVerifiedStore::fingerprintOf(ben->identityKey());
    const QString digits = crypto::SafetyNumber::fromIdentityKeys(ana->identityKey(), ben->identityKey()).digits;
    const QString hello = QStringLiteral("Hello over the air");
    {
        ConversationController screen(*ana->scope, id);
        FirstMeetingSheet& sheet = *screen.firstMeeting();
        ASSERT_TRUE(spinUntil([&] { return screen.composer() && sheet.sheet() == FirstMeetingSheet::Number; }));
        EXPECT_TRUE(screen.notVerified());
        EXPECT_TRUE(screen.sendBlocked());
        EXPECT_EQ(sheet.sheetDigits(), digits);
        EXPECT_EQ(sheet.sheetUsername(), b.username);
        // Refused while the numbers are not compared: the text stays and nothing goes out.
        screen.composer()->edit(hello);
        runTask(screen.composer()->sendNow());
        runTask(screen.composer()->sendStickerNow(QStringLiteral("basics"), QStringLiteral("wave")));
        EXPECT_EQ(screen.composer()->text(), hello);
        EXPECT_TRUE(runTask(ana->scope->database().localMessages.select(SqlSelect())).empty());

        // Cancel keeps the block and stores nothing; comparing again shows the sheet once more.
        sheet.answerSheet(FirstMeetingSheet::AnswerCancel);
        ASSERT_TRUE(spinUntil([&] { return sheet.sheet() == FirstMeetingSheet::Closed; }));
        EXPECT_TRUE(screen.sendBlocked());
        EXPECT_FALSE(runTask(ana->scope->nearbyVerifiedStore().verifiedFingerprint(b.userId)).has_value());
        screen.compareNumbers();
        ASSERT_TRUE(spinUntil([&] { return sheet.sheet() == FirstMeetingSheet::Number; }));
        EXPECT_EQ(sheet.sheetDigits(), digits);

        sheet.answerSheet(FirstMeetingSheet::AnswerMatch);
        ASSERT_TRUE(spinUntil([&] { return !screen.sendBlocked(); }));
        EXPECT_FALSE(screen.notVerified());
        EXPECT_EQ(sheet.sheet(), FirstMeetingSheet::Closed);
        EXPECT_EQ(runTask(ana->scope->nearbyVerifiedStore().verifiedFingerprint(b.userId)), fingerprint);
        screen.leave();
    }
    {
        ConversationController screen(*ana->scope, id);
        ASSERT_TRUE(spinUntil([&] { return screen.verification() == ConversationController::Verification::Verified; }));
        EXPECT_FALSE(screen.sendBlocked());
        EXPECT_EQ(screen.firstMeeting()->sheet(), FirstMeetingSheet::Closed);
        ASSERT_TRUE(spinUntil([&] { return screen.composer() != nullptr; }));
        EXPECT_FALSE(screen.composer()->blocked());
        screen.composer()->edit(hello);
        runTask(screen.composer()->sendNow());
        EXPECT_TRUE(screen.composer()->text().isEmpty());
        screen.leave();
    }
    ASSERT_TRUE(spinUntil([&] {
        const auto rows = runTask(ben->scope->database().localMessages.select(SqlSelect()));
        return std::any_of(rows.begin(), rows.end(), [&](const LocalMessage& m) { return m.payload == hello.toUtf8(); });
    }));
    // Over the cloud nothing is asked, even with the verification gone.
    runTask(ana->scope->nearbyVerifiedStore().forget(b.userId));
    LocalConversationsCompanion cloud;
    cloud.id = QStringLiteral("cloud-with-ben");
    cloud.type = QStringLiteral("dm");
    cloud.peerUserId = b.userId;
    cloud.peerUsername = b.username;
    cloud.transportHint = QStringLiteral("cloud");
    cloud.updatedAt = QDateTime::currentDateTimeUtc();
    runTask(ana->scope->database().localConversations.insert(std::move(cloud)));
    ConversationController screen(*ana->scope, QStringLiteral("cloud-with-ben"));
    ASSERT_TRUE(spinUntil([&] { return screen.composer() != nullptr && screen.exists(); }));
    EXPECT_EQ(screen.verification(), ConversationController::Verification::Unknown);
    EXPECT_FALSE(screen.sendBlocked());
    EXPECT_FALSE(screen.composer()->blocked());
    EXPECT_EQ(screen.firstMeeting()->sheet(), FirstMeetingSheet::Closed);
    screen.leave();
}

// Met offline, and gone again: no key is known for the person any more but the one compared in
// person, which their first message is held to, so the chat asks nothing. Never compared, it asks
// with the warning instead of a number.
TEST_F(NearbyScreen, ANearbyChatWithNoKeyKnownAsksOnlyWhenNothingWasCompared) {
    auto ana = person("ana");
    registerOn(*ana, "ana");
    const QString fingerprint = NearbyVerifiedStore::fingerprintOf(crypto::SignalMaterial::generate().identityPublicKey);
    struct Case {
        const char* userId;
        bool compared;
    };
    for (const Case& c : {Case{"gone-compared", true}, Case{"gone-never", false}}) {
        SCOPED_TRACE(c.userId);
        const QString userId = QString::fromLatin1(c.userId);
        if (c.compared) runTask(ana->scope->nearbyVerifiedStore().markVerified(userId, fingerprint));
        const QString id = runTask(ana->scope->messaging().startNearbyDm(QStringLiteral("Gone"), userId,
                                                                          userId + QStringLiteral("_%1").arg(QCoreApplication::applicationPid())));
        ASSERT_TRUE(isNearbyConversationId(id));
        ConversationController screen(*ana->scope, id);
        ASSERT_TRUE(spinUntil([&] {
            return screen.verification() == ConversationController::Verification::Verified
                   || screen.firstMeeting()->sheet() == FirstMeetingSheet::NoNumber;
        }));
        EXPECT_EQ(screen.sendBlocked(), !c.compared);
        EXPECT_EQ(screen.firstMeeting()->sheet(), c.compared ? FirstMeetingSheet::Closed : FirstMeetingSheet::NoNumber);
        screen.leave();
    }
}

TEST_F(NearbyScreen, AForgedBeaconKeyWarnsAndTheNumberStaysTheAccountKeys) {
    auto ana = person("ana"), ben = person("ben");
    const Session a = registerOn(*ana, "ana"), b = registerOn(*ben, "ben");
    meet(*ana, *ben);
    // Someone nearby announces Ben's account with their own key.
    BeaconIdentity forged;
    forged.userId = b.userId;
    forged.username = b.username;
    forged.deviceId = QStringLiteral("forged-device");
    forged.displayName = QStringLiteral("Ben");
    forged.identityPublicKeyB64 = encodeBase64(QByteArray(33, '\x05'));
    ana->scope->nearbyDiscovery().applyIdentityBeacon(QStringLiteral("user:") + b.userId, forged);
    const NearbyPeer peer = *ana->peerFor(b.userId);
    ASSERT_EQ(peer.identityPublicKeyB64, forged.identityPublicKeyB64);
    const FirstMeetingNumber number = runTask(computeFirstMeetingNumber(*ana->scope, peer));
    ASSERT_TRUE(number.number);
    EXPECT_TRUE(number.beaconKeyDiffers);
    EXPECT_EQ(number.number->digits, crypto::SafetyNumber::fromIdentityKeys(ana->identityKey(), ben->identityKey()).digits);
    auto opening = ana->page->openNearbyChat(peer);
    ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::Number; }));
    EXPECT_TRUE(ana->page->sheetKeyWarning());
    ana->page->leave();  // the screen goes: no answer, nothing stored
    runTask(std::move(opening));
    EXPECT_TRUE(ana->paths.empty());
    EXPECT_FALSE(runTask(ana->scope->nearbyVerifiedStore().isVerified(b.userId, NearbyVerifiedStore::fingerprintOf(ben->identityKey()))));
}

TEST_F(NearbyScreen, WithoutANumberTheChatOpensButNobodyIsRecordedVerified) {
    auto ana = person("ana");
    registerOn(*ana, "ana");
    runTask(ana->page->switchTo(true, true));
    BeaconIdentity stranger;
    stranger.userId = QStringLiteral("no-such-user");
    stranger.username = QStringLiteral("no_such_user_%1").arg(QCoreApplication::applicationPid());
    stranger.displayName = QStringLiteral("Stranger");
    ana->scope->nearbyDiscovery().applyIdentityBeacon(QStringLiteral("user:no-such-user"), stranger);
    for (int round = 0; round < 2; ++round) {
        auto opening = ana->page->openNearbyChat(*ana->peerFor(*stranger.userId));
        ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::NoNumber; }));
        EXPECT_TRUE(ana->page->sheetQrText().isEmpty());
        ana->page->answerSheet(NearbyPageController::AnswerMatch);
        runTask(std::move(opening));
        EXPECT_EQ(ana->paths.size(), static_cast<std::size_t>(round + 1));  // opened, and asked again next time
    }
}

// Offline, nobody knows the person's key but their beacon: its number is shown, and confirming it
// records that key, so the next tap opens at once and a changed beacon key asks again.
TEST_F(NearbyScreen, AnOfflineFirstMeetingComparesTheBeaconKeysNumberAndRecordsIt) {
    auto ana = person("ana");
    registerOn(*ana, "ana");
    runTask(ana->page->switchTo(true, true));
    const crypto::GeneratedSignalPrekeySet theirs = crypto::SignalMaterial::generate();
    BeaconIdentity stranger;
    stranger.userId = QStringLiteral("offline-user");
    stranger.username = QStringLiteral("offline_user_%1").arg(QCoreApplication::applicationPid());
    stranger.displayName = QStringLiteral("Offline");
    stranger.identityPublicKeyB64 = encodeBase64(theirs.identityPublicKey);
    ana->scope->nearbyDiscovery().applyIdentityBeacon(QStringLiteral("user:offline-user"), stranger);

    auto opening = ana->page->openNearbyChat(*ana->peerFor(*stranger.userId));
    ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::Number; }));
    EXPECT_EQ(ana->page->sheetDigits(), crypto::SafetyNumber::fromIdentityKeys(ana->identityKey(), theirs.identityPublicKey).digits);
    EXPECT_FALSE(ana->page->sheetKeyWarning());
    ana->page->answerSheet(NearbyPageController::AnswerMatch);
    runTask(std::move(opening));
    ASSERT_EQ(ana->paths.size(), 1u);
    const QString fingerprint = NearbyVerifiedStore::fingerprintOf(theirs.identityPublicKey);
    EXPECT_EQ(runTask(ana->scope->nearbyVerifiedStore().verifiedFingerprint(*stranger.userId)), fingerprint);

    runTask(ana->page->openNearbyChat(*ana->peerFor(*stranger.userId)));
    EXPECT_EQ(ana->page->sheet(), NearbyPageController::SheetState::Closed);
    EXPECT_EQ(ana->paths.size(), 2u);

    // Someone else announces the person with another key: that number is not the verified one.
    stranger.identityPublicKeyB64 = encodeBase64(crypto::SignalMaterial::generate().identityPublicKey);
    ana->scope->nearbyDiscovery().applyIdentityBeacon(QStringLiteral("user:offline-user"), stranger);
    auto third = ana->page->openNearbyChat(*ana->peerFor(*stranger.userId));
    ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::Number; }));
    ana->page->answerSheet(NearbyPageController::AnswerCancel);
    runTask(std::move(third));
    EXPECT_EQ(ana->paths.size(), 2u);
    EXPECT_EQ(runTask(ana->scope->nearbyVerifiedStore().verifiedFingerprint(*stranger.userId)), fingerprint);
}

// The vault failing under the verified set ends the tap with a sentence and a closed sheet; the
// next tap, once the vault reads again, asks as usual.
TEST_F(NearbyScreen, AFailingVerifiedStoreClosesTheSheetAndTheNextTapWorks) {
    auto ana = person("ana"), ben = person("ben");
    registerOn(*ana, "ana");
    const Session b = registerOn(*ben, "ben");
    meet(*ana, *ben);
    const QString fingerprint = NearbyVerifiedStore::fingerprintOf(ben->identityKey());
    struct Case {
        const char* name;
        bool verifiedBefore;  // the check reads the store (and fails); else the confirmation's write fails
    };
    for (const Case& c : {Case{"reading", true}, Case{"writing", false}}) {
        SCOPED_TRACE(c.name);
        ana->vault.failReads = ana->vault.failWrites = false;
        runTask(ana->scope->nearbyVerifiedStore().forget(b.userId));
        if (c.verifiedBefore) runTask(ana->scope->nearbyVerifiedStore().markVerified(b.userId, fingerprint));
        ana->messages.clear();
        ana->paths.clear();
        (c.verifiedBefore ? ana->vault.failReads : ana->vault.failWrites) = true;
        auto opening = ana->page->openNearbyChat(*ana->peerFor(b.userId));
        if (!c.verifiedBefore) {
            ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::Number; }));
            ana->page->answerSheet(NearbyPageController::AnswerMatch);
        }
        runTask(std::move(opening));
        EXPECT_EQ(ana->page->sheet(), NearbyPageController::SheetState::Closed);
        EXPECT_EQ(ana->messages.size(), 1u);
        EXPECT_TRUE(ana->paths.empty());

        ana->vault.failReads = ana->vault.failWrites = false;
        ana->page->tapPeer(ana->rowOf(b.userId));
        if (!c.verifiedBefore) {
            ASSERT_TRUE(spinUntil([&] { return ana->page->sheet() == NearbyPageController::SheetState::Number; }));
            ana->page->answerSheet(NearbyPageController::AnswerMatch);
        }
        ASSERT_TRUE(spinUntil([&] { return ana->paths.size() == 1u; }));
        EXPECT_EQ(ana->page->sheet(), NearbyPageController::SheetState::Closed);
    }
}

TEST_F(NearbyScreen, UnidentifiedPeerTapShowsTheWaitSentence) {
    auto ana = person("ana");
    registerOn(*ana, "ana");
    runTask(ana->page->switchTo(true, true));
    NearbyPeer radioOnly;
    radioOnly.id = QStringLiteral("AA:BB:CC:DD:EE:01");
    radioOnly.displayName = QStringLiteral("Velmor EE:01");
    ana->scope->nearbyDiscovery().upsertPeer(radioOnly);
    ASSERT_EQ(ana->page->peerCount(), 1);
    ana->page->tapPeer(0);
    EXPECT_EQ(ana->messages, (std::vector<QString>{QStringLiteral("Wait until their Velmor account shows up")}));
    EXPECT_EQ(ana->page->sheet(), NearbyPageController::SheetState::Closed);
}

TEST_F(NearbyScreen, FailingRadioEndsOffWithTheSentenceAndEveryCleanUpStepRuns) {
    auto ana = person("ana", /*withAir=*/false);
    registerOn(*ana, "ana");
    std::vector<QString> calls;
    runTask(ana->page->switchTo(true, true));
    EXPECT_FALSE(ana->page->enabled());
    EXPECT_EQ(ana->messages, (std::vector<QString>{QStringLiteral("Could not start Nearby \u2014 check Bluetooth and permissions")}));
    EXPECT_FALSE(ana->scope->messaging().nearbyActive());
    EXPECT_FALSE(ana->scope->nearbyDiscovery().isRunning());
    EXPECT_FALSE(ana->scope->nearbyBleTransport().localBeacon().has_value());
    EXPECT_FALSE(ana->plugin->isRunning());
    // The "Turn on Nearby" button says nothing on failure.
    ana->messages.clear();
    runTask(ana->page->switchTo(true, false));
    EXPECT_TRUE(ana->messages.empty());
}

// Without the radio plugin every call to the host fails, the clean-up's "stop" included: the steps
// after a failing one still run, so the discovery list does not stay on.
TEST_F(NearbyScreen, WithoutTheRadioPluginEveryCleanUpStepStillRuns) {
    auto ana = person("ana", true, /*withHost=*/false);
    registerOn(*ana, "ana");
    runTask(ana->page->switchTo(true, true));
    EXPECT_FALSE(ana->page->enabled());
    EXPECT_EQ(ana->messages.size(), 1u);
    EXPECT_FALSE(ana->scope->nearbyDiscovery().isRunning());
    EXPECT_FALSE(ana->scope->messaging().nearbyActive());
    EXPECT_FALSE(ana->scope->nearbyBleTransport().isStarted());
}

TEST_F(NearbyScreen, SignedOutTheSwitchStaysOff) {
    auto ana = person("ana");
    EXPECT_FALSE(ana->page->signedIn());
    EXPECT_EQ(ana->page->switchSubtitle(), QStringLiteral("Sign in first, then turn this on."));
    runTask(ana->page->switchTo(true, true));
    EXPECT_FALSE(ana->page->enabled());
    EXPECT_FALSE(ana->plugin->isRunning());
}

TEST_F(NearbyScreen, SigningOutSwitchesNearbyOffSoNoBeaconCarriesTheAccount) {
    auto ana = person("ana");
    registerOn(*ana, "ana");
    runTask(ana->page->switchTo(true, true));
    ASSERT_TRUE(ana->page->enabled());
    ASSERT_TRUE(ana->scope->nearbyBleTransport().localBeacon().has_value());
    runTask(ana->scope->session().signOut());
    EXPECT_FALSE(ana->page->enabled());
    EXPECT_FALSE(ana->scope->nearbyBleTransport().localBeacon().has_value());
    EXPECT_FALSE(ana->scope->messaging().nearbyActive());
    EXPECT_FALSE(ana->plugin->isRunning());
    const int before = ana->scope->nearbyBleTransport().beaconCounter();
    runTask(ana->scope->nearbyBleTransport().announceIdentity());
    EXPECT_EQ(ana->scope->nearbyBleTransport().beaconCounter(), before);
}

TEST_F(NearbyScreen, SwitchCallsRunOneAtATimeInCallOrder) {
    auto ana = person("ana");
    registerOn(*ana, "ana");
    NearbyEnabledController& control = ana->scope->nearbyEnabled();
    std::vector<bool> states;
    QObject::connect(&control, &NearbyEnabledController::stateChanged, [&] { states.push_back(control.enabled()); });
    auto on = control.setEnabled(true);
    auto off = control.setEnabled(false);
    auto onAgain = control.setEnabled(true);
    EXPECT_TRUE(control.busy());
    runTask(std::move(on));
    runTask(std::move(off));
    runTask(std::move(onAgain));
    EXPECT_FALSE(control.busy());
    EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(ana->plugin->isRunning());
    runTask(control.setEnabled(false));
}

// Each person around is one row: the beacon lands on the radio entry of the link it came through,
// so that entry carries both the signal strength and the account, and no row stays unidentified.
TEST_F(NearbyScreen, EachPersonAroundIsListedOnce) {
    auto ana = person("ana"), ben = person("ben");
    const Session a = registerOn(*ana, "ana"), b = registerOn(*ben, "ben");
    meet(*ana, *ben);
    const auto sightedWithAccount = [](Person& p, const QString& userId) {
        const std::optional<NearbyPeer> peer = p.peerFor(userId);
        return peer && peer->rssi.has_value();
    };
    ASSERT_TRUE(spinUntil([&] { return sightedWithAccount(*ana, b.userId) && sightedWithAccount(*ben, a.userId); }));
    for (Person* p : {ana.get(), ben.get()}) {
        ASSERT_EQ(p->page->peerCount(), 1);
        const QModelIndex row = p->page->peers()->index(0);
        EXPECT_TRUE(p->page->peers()->data(row, NearbyPeerListModel::IdentifiedRole).toBool());
        EXPECT_FALSE(p->page->peers()->data(row, NearbyPeerListModel::IdRole).toString().startsWith(QStringLiteral("user:")));
    }
    // Later beacons and sightings keep it at one row.
    runTask(ben->scope->nearbyBleTransport().announceIdentity());
    ASSERT_TRUE(spinUntil([&] { return ana->plugin->connectedCount() == 1; }));
    EXPECT_EQ(ana->page->peerCount(), 1);
}

}  // namespace
