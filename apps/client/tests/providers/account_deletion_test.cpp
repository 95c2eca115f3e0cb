// Account deletion over the local service: a wipe that fails after the service accepted, and a
// deleting program killed at random points. Either the deletion never happened and the device is as
// it was, or the account is gone at the service and nothing of it is left on the device.

#include "data/local/app_database.h"
#include "network/api_client.h"
#include "network/api_exception.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

const QString kGroup = QStringLiteral("g1");

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;
    SessionController& session() { return scope->session(); }
    Session current() { return session().currentSession().value(); }

    // A row in most tables and a secret of each kind beside the session.
    void seed() {
        const Session s = current();
        crypto::PeerPrekeyBundle peer;
        peer.userId = QStringLiteral("peer-1");
        peer.username = QStringLiteral("peer");
        peer.identityKey = QByteArray(33, 1);
        runTask(scope->sessionStore().savePeerBundle(peer));
        runTask(scope->groupMessageService().createOutgoingKey(kGroup, s.deviceId, s.userId));
        runTask(scope->database().customStatement(
            QStringLiteral("INSERT INTO local_conversations(id, type, title) VALUES ('c1', 'dm', 'Peer')")));
        runTask(scope->database().customStatement(QStringLiteral(
            "INSERT INTO local_messages(id, conversation_id, sender_device_id, payload, decrypt_failed, is_outgoing, created_at) "
            "VALUES ('m1', 'c1', 'd-peer', x'6869', 0, 0, 1700000000)")));
    }

    int rows() {
        int n = 0;
        for (const char* table : {"local_users", "local_conversations", "local_messages", "local_peer_bundles",
                                  "local_signal_sessions", "local_contacts", "local_blocked_users"}) {
            const SqlResult r = runTask(scope->database().customSelect(QStringLiteral("SELECT COUNT(*) FROM ") + table));
            n += int(std::get<qint64>(r.row(0).at(0).storage()));
        }
        return n;
    }

    // The secrets of the account that are known by name; the deletion's record among them.
    QStringList secretsLeft(const Session& s) {
        QStringList left;
        for (const char* key : {"velmor.device_token", "velmor.session_json", "velmor.identity.seed",
                                "velmor.account_deletion"})
            if (runTask(store->read(scope->scopedKey(QString::fromLatin1(key))))) left << QString::fromLatin1(key);
        if (runTask(scope->signalKeystore().load())) left << QStringLiteral("signal material");
        if (runTask(scope->senderKeyStore().load(kGroup, s.deviceId, s.userId))) left << QStringLiteral("sender key");
        return left;
    }
};

class AccountDeletion : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }
    void TearDown() override { service.devCall("DELETE", "/_dev/fail"); }

    DevService& service = DevService::get();
    TempAppData appData;

    // What the service says of `session`'s token.
    int meStatus(Device& d, const Session& session) {
        try {
            runTask(d.scope->apiClient().fetchMe(session));
            return 200;
        } catch (const ApiException& e) {
            return e.statusCode();
        }
    }
};

}  // namespace

// The service has deleted the account but the device could not wipe itself: the failure reaches
// the caller and the state, and the wipe is tried again, in the same run or at the next start,
// until nothing of the account is left.
TEST_F(AccountDeletion, AWipeThatFailsIsReportedAndTriedAgain) {
    enum class Then { retryInThisRun, restart };
    for (Then then : {Then::retryInThisRun, Then::restart}) {
        const auto clock = std::make_shared<ManualClock>();
        auto device = makeDevice<Device>(service, appData, QStringLiteral("wipe"), SignedInDeviceOptions{.clock = clock});
        device->seed();
        const Session s = device->current();
        runTask(device->scope->database().customStatement(
            QStringLiteral("CREATE TEMP TRIGGER keep BEFORE DELETE ON local_users BEGIN SELECT RAISE(ABORT, 'kept'); END")));

        EXPECT_ANY_THROW(runTask(device->session().deleteAccount(s.username))) << "the failed wipe was swallowed";
        EXPECT_EQ(meStatus(*device, s), 401);
        EXPECT_TRUE(std::holds_alternative<session_state::Error>(device->session().state()));
        EXPECT_TRUE(device->session().restoreRetrying());
        EXPECT_GT(device->rows(), 0);

        if (then == Then::retryInThisRun) {
            runTask(device->scope->database().customStatement(QStringLiteral("DROP TRIGGER temp.keep")));
            clock->advance(SessionController::kFirstRetryDelay);
            ASSERT_TRUE(spinUntil([&] {
                return std::holds_alternative<session_state::SignedOut>(device->session().state());
            }));
        } else {
            device->restart();  // the trigger lived in the old connection only
            EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
        }
        EXPECT_FALSE(device->session().restoreRetrying());
        EXPECT_EQ(device->rows(), 0);
        EXPECT_EQ(device->secretsLeft(s), QStringList());
        EXPECT_FALSE(device->scope->cryptoEngine().isReady());
    }
}

// A deletion the service refuses when a start asks again (it was never the account's) is dropped,
// and the device signs in as usual.
TEST_F(AccountDeletion, ARecordTheServiceRefusesAtStartIsDropped) {
    auto device = makeDevice<Device>(service, appData, QStringLiteral("keep"));
    device->seed();
    const Session s = device->current();
    const int rows = device->rows();
    runTask(device->store->write(device->scope->scopedKey(QStringLiteral("velmor.account_deletion")),
                                 QStringLiteral("someone_else")));
    device->restart();
    EXPECT_EQ(device->session().currentSession(), s);
    EXPECT_EQ(meStatus(*device, s), 200);
    EXPECT_EQ(device->rows(), rows);
    EXPECT_EQ(device->secretsLeft(s), (QStringList{"velmor.device_token", "velmor.session_json", "velmor.identity.seed",
                                                   "signal material", "sender key"}));
}

// A start that finds a deletion while the service cannot answer opens nothing of the account and
// asks again on the back-off until the service answers.
TEST_F(AccountDeletion, AStartAsksAgainUntilTheServiceAnswers) {
    const auto clock = std::make_shared<ManualClock>();
    auto device = makeDevice<Device>(service, appData, QStringLiteral("ask"), SignedInDeviceOptions{.clock = clock});
    device->seed();
    const Session s = device->current();
    const int rows = device->rows();
    // As a program that recorded the deletion and ended before it reached the service leaves it.
    runTask(device->store->write(device->scope->scopedKey(QStringLiteral("velmor.account_deletion")), s.username));
    service.devCall("POST", "/_dev/fail",
                    OrderedJson{{"path", "/v1/me"}, {"method", "DELETE"}, {"status", 503}, {"count", 1}});
    device->restart();
    EXPECT_TRUE(std::holds_alternative<session_state::Error>(device->session().state()));
    EXPECT_TRUE(device->session().restoreRetrying());
    EXPECT_FALSE(device->scope->messaging().isStarted());
    EXPECT_EQ(meStatus(*device, s), 200);
    EXPECT_EQ(device->rows(), rows);

    clock->advance(SessionController::kFirstRetryDelay);
    ASSERT_TRUE(spinUntil([&] { return std::holds_alternative<session_state::SignedOut>(device->session().state()); }));
    EXPECT_EQ(meStatus(*device, s), 401);
    EXPECT_EQ(device->rows(), 0);
    EXPECT_EQ(device->secretsLeft(s), QStringList());
}

// The power goes right after a deletion has returned: the database is put back to what it had
// written through (its write-ahead log is lost) and the vault is kept. The deletion's record went with
// the other secrets, so the rows must have been gone for good before it.
TEST_F(AccountDeletion, ADeletionSurvivesAPowerCutRightAfterIt) {
    auto device = makeDevice<Device>(service, appData, QStringLiteral("cut"));
    device->seed();
    const Session s = device->current();
    device->close();

    QProcess runner;
    runner.start(QStringLiteral(VELMOR_DELETION_RUNNER), {device->folder, service.baseUrl, service.pin, "cut"});
    ASSERT_TRUE(runner.waitForFinished(60000));
    ASSERT_TRUE(runner.readAll().contains("done"));
    const QString db = QDir(device->folder).filePath(QStringLiteral("velmor_local.sqlite"));
    for (const char* suffix : {"-wal", "-shm"}) QFile::remove(db + QLatin1String(suffix));

    device->open();
    EXPECT_EQ(meStatus(*device, s), 401);
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_EQ(device->rows(), 0) << "rows of the deleted account came back";
    EXPECT_EQ(device->secretsLeft(s), QStringList());
}

// A deleting program killed at random points. After a restart either nothing was deleted (the
// device signs in with all its rows and secrets) or the account is gone at the service and the
// device holds no row and no secret of it.
TEST_F(AccountDeletion, ADeletionKilledAnywhereEndsAllOrNothing) {
    auto* rng = QRandomGenerator::global();
    int kept = 0, deleted = 0, killedMidway = 0;
    for (int round = 0; round < 24; ++round) {
        auto device = makeDevice<Device>(service, appData, QStringLiteral("kill"));
        device->seed();
        const Session s = device->current();
        const int rows = device->rows();
        const QStringList secrets = device->secretsLeft(s);
        device->close();

        QProcess runner;
        runner.start(QStringLiteral(VELMOR_DELETION_RUNNER), {device->folder, service.baseUrl, service.pin});
        ASSERT_TRUE(runner.waitForStarted());
        ASSERT_TRUE(runner.waitForReadyRead(60000)) << "round " << round;
        // The first rounds die at once; the whole deletion takes a few tens of milliseconds, and
        // some of the later rounds outlive it.
        if (round >= 4) runner.waitForFinished(static_cast<int>(rng->bounded(40)));
        if (!runner.readAll().contains("done")) ++killedMidway;
        runner.kill();
        runner.waitForFinished();

        device->open();
        if (meStatus(*device, s) == 200) {
            ++kept;
            EXPECT_EQ(device->session().currentSession(), s) << "round " << round;
            EXPECT_EQ(device->rows(), rows) << "round " << round;
            EXPECT_EQ(device->secretsLeft(s), secrets) << "round " << round;
        } else {
            ++deleted;
            EXPECT_EQ(meStatus(*device, s), 401) << "round " << round;
            EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state())) << "round " << round;
            EXPECT_EQ(device->rows(), 0) << "round " << round << ": rows of a deleted account are left";
            EXPECT_EQ(device->secretsLeft(s), QStringList()) << "round " << round;
        }
    }
    EXPECT_GT(killedMidway, 0);
    EXPECT_GT(deleted, 0);
    std::printf("kept %d, deleted %d, killed before the end %d\n", kept, deleted, killedMidway);
}
