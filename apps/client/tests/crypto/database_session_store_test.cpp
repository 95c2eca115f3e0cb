#include "crypto/database_session_store.h"
#include "data/local/app_database.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace velmor;
using velmor::crypto::PeerPrekeyBundle;
using velmor::test::runTask;

namespace {

PeerPrekeyBundle fullBundle(const QString& userId, const QString& username) {
    PeerPrekeyBundle b;
    b.userId = userId;
    b.username = username;
    b.displayName = QStringLiteral("Display ") + username;
    b.deviceId = QStringLiteral("dev-") + userId;
    b.identityKey = QByteArray(33, '\x05');
    b.registrationId = 4711;
    b.signedPrekeyId = 1;
    b.signedPrekeyPublicKey = QByteArray(33, '\x06');
    b.signedPrekeySignature = QByteArray(64, '\x07');
    b.kyberPrekeyId = 1;
    b.kyberPrekeyPublicKey = QByteArray(1569, '\x08');
    b.kyberPrekeySignature = QByteArray(64, '\x09');
    b.oneTimePrekeyId = 3;
    b.oneTimePrekeyPublicKey = QByteArray(33, '\x0a');
    return b;
}

class DatabaseSessionStoreTest : public ::testing::Test {
protected:
    test::TempAppData appData;
    QString path = appData.file(QStringLiteral("store.sqlite"));
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(path);
    std::unique_ptr<DatabaseSessionStore> store = std::make_unique<DatabaseSessionStore>(*db);

    // Closes the file and opens it again, as a restart does.
    void reopen() {
        store.reset();
        runTask(db->close());
        db = std::make_unique<AppDatabase>(path);
        store = std::make_unique<DatabaseSessionStore>(*db);
    }
};

}  // namespace

TEST_F(DatabaseSessionStoreTest, SessionBlobsSurviveARestartAndAreReplaced) {
    EXPECT_EQ(runTask(store->loadSessionBlob(QStringLiteral("u1"))), std::nullopt);
    runTask(store->saveSessionBlob(QStringLiteral("u1"), QByteArray("first")));
    runTask(store->saveSessionBlob(QStringLiteral("u1"), QByteArray("second")));
    reopen();
    EXPECT_EQ(runTask(store->loadSessionBlob(QStringLiteral("u1"))), QByteArray("second"));
    EXPECT_EQ(runTask(db->localSignalSessions.select()).size(), 1u);
}

TEST_F(DatabaseSessionStoreTest, PeerIdentitySurvivesARestartAndABlobOnlyWriteKeepsIt) {
    EXPECT_EQ(runTask(store->loadPeerIdentity(QStringLiteral("u1"))), std::nullopt);
    runTask(store->saveSessionBlob(QStringLiteral("u1"), QByteArray("blob")));
    EXPECT_EQ(runTask(store->loadPeerIdentity(QStringLiteral("u1"))), std::nullopt) << "no identity was given";
    const QByteArray key(33, '\x05');
    runTask(store->saveSession(QStringLiteral("u1"), QByteArray("with identity"), key));
    reopen();
    EXPECT_EQ(runTask(store->loadPeerIdentity(QStringLiteral("u1"))), key);
    EXPECT_EQ(runTask(store->loadSessionBlob(QStringLiteral("u1"))), QByteArray("with identity"));
    // A placeholder (blob only) write leaves the identity in place.
    runTask(store->saveSessionBlob(QStringLiteral("u1"), QByteArray("P2\0", 3)));
    EXPECT_EQ(runTask(store->loadPeerIdentity(QStringLiteral("u1"))), key);
    EXPECT_EQ(runTask(db->localSignalSessions.select()).size(), 1u);
}

TEST_F(DatabaseSessionStoreTest, EmptyBlobIsNoSession) {
    runTask(store->saveSessionBlob(QStringLiteral("u1"), QByteArray()));
    EXPECT_EQ(runTask(store->loadSessionBlob(QStringLiteral("u1"))), std::nullopt);
}

TEST_F(DatabaseSessionStoreTest, BundleRoundTripsThroughTheFile) {
    const PeerPrekeyBundle b = fullBundle(QStringLiteral("u1"), QStringLiteral("ann"));
    runTask(store->savePeerBundle(b));
    reopen();
    EXPECT_EQ(runTask(store->loadPeerBundle(QStringLiteral("u1"))), b);
    EXPECT_EQ(runTask(store->loadPeerBundle(QStringLiteral("u2"))), std::nullopt);
}

TEST_F(DatabaseSessionStoreTest, SavingOverwritesEveryColumn) {
    runTask(store->savePeerBundle(fullBundle(QStringLiteral("u1"), QStringLiteral("ann"))));
    PeerPrekeyBundle next;
    next.userId = QStringLiteral("u1");
    next.username = QStringLiteral("ann2");
    next.displayName = QStringLiteral("Ann");
    next.deviceId = QStringLiteral("d2");
    next.identityKey = QByteArray(33, '\x11');
    runTask(store->savePeerBundle(next));
    const auto loaded = runTask(store->loadPeerBundle(QStringLiteral("u1")));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, next);  // one-time, signed and Kyber parts all cleared
    EXPECT_EQ(loaded->oneTimePrekeyPublicKey, std::nullopt);
    EXPECT_EQ(runTask(db->localPeerBundles.select()).size(), 1u);
}

TEST_F(DatabaseSessionStoreTest, RowWithoutRegistrationIdGivesZero) {
    LocalPeerBundlesCompanion row = LocalPeerBundlesCompanion::insert(
        QStringLiteral("u9"), QStringLiteral("zed"), QStringLiteral("Zed"), QStringLiteral("d"), QByteArray(33, 1));
    runTask(db->localPeerBundles.insert(row));
    const auto loaded = runTask(store->loadPeerBundle(QStringLiteral("u9")));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->registrationId, 0);
}

TEST_F(DatabaseSessionStoreTest, UsernameLookupIgnoresLetterCase) {
    runTask(store->savePeerBundle(fullBundle(QStringLiteral("u1"), QStringLiteral("Ann_B"))));
    runTask(store->savePeerBundle(fullBundle(QStringLiteral("u2"), QStringLiteral("carl"))));
    struct Case {
        const char* asked;
        const char* userId;  // nullptr: none
    } cases[] = {{"ann_b", "u1"}, {"ANN_B", "u1"}, {"Ann_B", "u1"}, {"CARL", "u2"}, {"ann", nullptr},
                 {"ann_b' OR '1'='1", nullptr}};
    for (const Case& c : cases) {
        const auto found = runTask(store->loadPeerBundleByUsername(QString::fromLatin1(c.asked)));
        if (c.userId)
            EXPECT_EQ(found ? found->userId : QString(), QString::fromLatin1(c.userId)) << c.asked;
        else
            EXPECT_EQ(found, std::nullopt) << c.asked;
    }
}

TEST_F(DatabaseSessionStoreTest, TwoRowsForOneUsernameIsAnError) {
    runTask(store->savePeerBundle(fullBundle(QStringLiteral("u1"), QStringLiteral("dup"))));
    runTask(store->savePeerBundle(fullBundle(QStringLiteral("u2"), QStringLiteral("DUP"))));
    EXPECT_THROW(runTask(store->loadPeerBundleByUsername(QStringLiteral("dup"))), StateError);
}

TEST_F(DatabaseSessionStoreTest, PlaceholderEngineOverTheStore) {
    crypto::PreparingCryptoEngine engine(*store);
    PeerPrekeyBundle b = fullBundle(QStringLiteral("u1"), QStringLiteral("ann"));
    b.identityKey = QByteArray(40, '\x21');
    EXPECT_FALSE(runTask(engine.hasSession(QStringLiteral("u1"))));
    runTask(engine.ensureSessionFromBundle(b));
    EXPECT_TRUE(runTask(engine.hasSession(QStringLiteral("u1"))));
    const auto blob = runTask(store->loadSessionBlob(QStringLiteral("u1")));
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(*blob, QByteArray("P2\0", 3) + QByteArray(32, '\x21'));
    EXPECT_EQ(runTask(store->loadPeerBundle(QStringLiteral("u1"))), b);
    EXPECT_THROW(runTask(engine.encryptDm(QByteArray("hi"), QStringLiteral("u1"))), UnsupportedError);

    runTask(store->saveSessionBlob(QStringLiteral("u1"), QByteArray()));
    EXPECT_FALSE(runTask(engine.hasSession(QStringLiteral("u1"))));
}
