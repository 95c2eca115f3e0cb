#include "config/run_config.h"
#include "data/local/app_database.h"
#include "raw_sqlite.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace velmor;
using velmor::test::RawSqlite;
using velmor::test::runTask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const QString kNow = QStringLiteral("DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))");

QString truth(const char* name) {
    return QStringLiteral("%1 INTEGER NOT NULL DEFAULT 0 CHECK (%1 IN (0, 1))").arg(QLatin1String(name));
}

// Builds a file as the application left it at `version`, the way each version made it, with one row in
// every table that version had.
void buildFileAtVersion(const QString& path, int version) {
    RawSqlite raw(path);
    raw.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    raw.exec(QStringLiteral("CREATE TABLE local_users (id TEXT NOT NULL, username TEXT NOT NULL, display_name TEXT NOT "
                            "NULL, PRIMARY KEY (id))"));
    raw.exec(QStringLiteral("CREATE TABLE local_conversations (id TEXT NOT NULL, type TEXT NOT NULL, title TEXT, "
                            "peer_username TEXT, peer_user_id TEXT, updated_at INTEGER NOT NULL %1, PRIMARY KEY (id))")
                 .arg(kNow));
    raw.exec(QStringLiteral("CREATE TABLE local_messages (id TEXT NOT NULL, conversation_id TEXT NOT NULL, "
                            "sender_device_id TEXT NOT NULL, payload BLOB NOT NULL, %1, %2, created_at INTEGER NOT NULL, "
                            "PRIMARY KEY (id))")
                 .arg(truth("decrypt_failed"), truth("is_outgoing")));
    raw.exec(QStringLiteral(
        "CREATE TABLE local_peer_bundles (user_id TEXT NOT NULL, username TEXT NOT NULL, display_name TEXT NOT NULL, "
        "device_id TEXT NOT NULL, identity_key BLOB NOT NULL, registration_id INTEGER, signed_key_id INTEGER, "
        "signed_public_key BLOB, signed_signature BLOB, kyber_key_id INTEGER, kyber_public_key BLOB, kyber_signature "
        "BLOB, one_time_key_id INTEGER, one_time_public_key BLOB, PRIMARY KEY (user_id))"));
    raw.exec(QStringLiteral("CREATE TABLE local_signal_sessions (peer_user_id TEXT NOT NULL, session_blob BLOB NOT NULL, "
                            "PRIMARY KEY (peer_user_id))"));
    raw.exec(QStringLiteral("INSERT INTO local_users VALUES ('u1', 'alice', 'Alice')"));
    raw.exec(QStringLiteral("INSERT INTO local_conversations (id, type, title, peer_username, peer_user_id, updated_at) "
                            "VALUES ('c1', 'dm', 'Bob', 'bob', 'u2', 1700000000)"));
    raw.exec(QStringLiteral("INSERT INTO local_messages (id, conversation_id, sender_device_id, payload, is_outgoing, "
                            "created_at) VALUES ('m1', 'c1', 'd1', X'68690001', 1, 1700000001)"));
    raw.exec(QStringLiteral("INSERT INTO local_peer_bundles (user_id, username, display_name, device_id, identity_key, "
                            "registration_id) VALUES ('u2', 'bob', 'Bob', 'd2', X'05AA', 42)"));
    raw.exec(QStringLiteral("INSERT INTO local_signal_sessions VALUES ('u2', X'0102')"));
    if (version >= 2) {
        raw.exec(QStringLiteral("ALTER TABLE local_conversations ADD COLUMN server_conversation_id TEXT"));
        raw.exec(QStringLiteral("ALTER TABLE local_conversations ADD COLUMN transport_hint TEXT NOT NULL DEFAULT 'cloud'"));
        raw.exec(QStringLiteral("ALTER TABLE local_messages ADD COLUMN sealed_ciphertext BLOB"));
        raw.exec(QStringLiteral("ALTER TABLE local_messages ADD COLUMN %1").arg(truth("pending_cloud_upload")));
    }
    if (version >= 3) raw.exec(QStringLiteral("ALTER TABLE local_messages ADD COLUMN %1").arg(truth("hidden_locally")));
    if (version >= 4) {
        raw.exec(QStringLiteral("CREATE INDEX local_messages_conv_created_idx ON local_messages (conversation_id, created_at)"));
        raw.exec(QStringLiteral("CREATE INDEX local_messages_pending_idx ON local_messages (pending_cloud_upload) WHERE "
                                "pending_cloud_upload = 1"));
        raw.exec(QStringLiteral("CREATE INDEX local_conversations_updated_idx ON local_conversations (updated_at)"));
    }
    if (version >= 5) {
        raw.exec(QStringLiteral("CREATE TABLE local_contacts (user_id TEXT NOT NULL, username TEXT NOT NULL, "
                                "display_name TEXT NOT NULL DEFAULT '', saved_at INTEGER NOT NULL %1, PRIMARY KEY (user_id))")
                     .arg(kNow));
        raw.exec(QStringLiteral("INSERT INTO local_contacts (user_id, username, display_name, saved_at) VALUES ('u3', "
                                "'carol', 'Carol', 1700000002)"));
    }
    if (version >= 6) raw.exec(QStringLiteral("CREATE INDEX local_contacts_username_idx ON local_contacts (username)"));
    if (version >= 7) {
        raw.exec(QStringLiteral("ALTER TABLE local_contacts ADD COLUMN nickname TEXT NOT NULL DEFAULT ''"));
        raw.exec(QStringLiteral("ALTER TABLE local_contacts ADD COLUMN note TEXT NOT NULL DEFAULT ''"));
    }
    if (version >= 8)
        raw.exec(QStringLiteral("CREATE TABLE local_blocked_users (user_id TEXT NOT NULL, username TEXT NOT NULL, "
                                "blocked_at INTEGER NOT NULL %1, PRIMARY KEY (user_id))")
                     .arg(kNow));
    raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

// The schema as (table, column, type, not null, default, key) facts, independent of column order.
std::vector<QStringList> schemaFacts(RawSqlite& raw) {
    std::vector<QStringList> facts;
    for (const QString& table : raw.names("table"))
        for (auto row : raw.rows(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table))) {
            row.removeFirst();  // position
            row.prepend(table);
            facts.push_back(row);
        }
    std::sort(facts.begin(), facts.end());
    return facts;
}

void touch(AppDatabase& db) { runTask(db.customSelect(QStringLiteral("SELECT 1"))); }

const QStringList kTables = {"local_blocked_users", "local_contacts",        "local_conversations", "local_messages",
                             "local_peer_bundles",  "local_signal_sessions", "local_users"};
const QStringList kIndexes = {"local_contacts_username_idx", "local_conversations_updated_idx",
                              "local_messages_conv_created_idx", "local_messages_pending_idx"};

}  // namespace

TEST(AppDatabaseSchema, NewFileHasSevenTablesFourIndexesAndVersion9) {
    velmor::test::TempAppData app;
    const QString path = app.file(QStringLiteral("new.sqlite"));
    {
        AppDatabase db(path);
        EXPECT_FALSE(QFileInfo::exists(path)) << "making the database opens nothing";
        touch(db);
    }
    RawSqlite raw(path);
    EXPECT_EQ(raw.names("table"), kTables);
    EXPECT_EQ(raw.names("index"), kIndexes);
    EXPECT_EQ(raw.userVersion(), 9);

    // Columns in order, with their declarations.
    struct Expected {
        const char* table;
        QStringList columns;
    };
    const Expected expected[] = {
        {"local_users", {"id", "username", "display_name"}},
        {"local_conversations",
         {"id", "type", "title", "peer_username", "peer_user_id", "server_conversation_id", "transport_hint",
          "updated_at"}},
        {"local_messages",
         {"id", "conversation_id", "sender_device_id", "payload", "decrypt_failed", "is_outgoing", "sealed_ciphertext",
          "pending_cloud_upload", "hidden_locally", "created_at"}},
        {"local_peer_bundles",
         {"user_id", "username", "display_name", "device_id", "identity_key", "registration_id", "signed_key_id",
          "signed_public_key", "signed_signature", "kyber_key_id", "kyber_public_key", "kyber_signature",
          "one_time_key_id", "one_time_public_key"}},
        {"local_signal_sessions", {"peer_user_id", "session_blob", "identity_key"}},
        {"local_contacts", {"user_id", "username", "display_name", "nickname", "note", "saved_at"}},
        {"local_blocked_users", {"user_id", "username", "blocked_at"}},
    };
    for (const auto& e : expected) EXPECT_EQ(raw.columnNames(QLatin1String(e.table)), e.columns) << e.table;

    // A few declarations that carry behaviour: defaults, NOT NULL, the key.
    auto info = [&](const char* table, const char* column) {
        for (const auto& r : raw.rows(QStringLiteral("PRAGMA table_info(\"%1\")").arg(QLatin1String(table))))
            if (r.at(1) == QLatin1String(column)) return r.mid(2);  // type, notnull, default, pk
        return QStringList();
    };
    EXPECT_EQ(info("local_conversations", "transport_hint"), (QStringList{"TEXT", "1", "'cloud'", "0"}));
    EXPECT_EQ(info("local_conversations", "title"), (QStringList{"TEXT", "0", "<null>", "0"}));
    EXPECT_EQ(info("local_messages", "hidden_locally"), (QStringList{"INTEGER", "1", "0", "0"}));
    EXPECT_EQ(info("local_messages", "payload"), (QStringList{"BLOB", "1", "<null>", "0"}));
    EXPECT_EQ(info("local_messages", "id"), (QStringList{"TEXT", "1", "<null>", "1"}));
    EXPECT_EQ(info("local_contacts", "saved_at"),
              (QStringList{"INTEGER", "1", "CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)", "0"}));
    EXPECT_THAT(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'local_messages'").toStdString(),
                HasSubstr("CHECK (\"hidden_locally\" IN (0, 1))"));
}

TEST(AppDatabaseSchema, ConnectionSettingsApplyOnOpening) {
    velmor::test::TempAppData app;
    AppDatabase db(app.file(QStringLiteral("p.sqlite")));
    const std::pair<const char*, const char*> expected[] = {
        {"journal_mode", "wal"}, {"synchronous", "1"}, {"busy_timeout", "8000"},
        {"foreign_keys", "1"},   {"temp_store", "2"},  {"wal_autocheckpoint", "1000"},
    };
    for (const auto& [pragma, value] : expected) {
        SqlResult r = runTask(db.customSelect(QStringLiteral("PRAGMA %1").arg(QLatin1String(pragma))));
        ASSERT_EQ(r.size(), 1u) << pragma;
        const auto& v = r.values(0).at(0).storage();
        const QString text = std::holds_alternative<QString>(v) ? std::get<QString>(v)
                                                                : QString::number(std::get<qint64>(v));
        EXPECT_EQ(text, QLatin1String(value)) << pragma;
    }
}

class AppDatabaseUpgrade : public ::testing::TestWithParam<int> {};

TEST_P(AppDatabaseUpgrade, OlderFileUpgradesToTheNewSchemaKeepingRows) {
    const int version = GetParam();
    velmor::test::TempAppData app;
    const QString oldPath = app.file(QStringLiteral("old.sqlite"));
    const QString newPath = app.file(QStringLiteral("fresh.sqlite"));
    buildFileAtVersion(oldPath, version);
    {
        AppDatabase fresh(newPath);
        touch(fresh);
    }

    AppDatabase db(oldPath);
    auto messages = runTask(db.localMessages.select());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, QStringLiteral("m1"));
    EXPECT_EQ(messages[0].payload, QByteArray("hi\0\1", 4));
    EXPECT_TRUE(messages[0].isOutgoing);
    EXPECT_FALSE(messages[0].hiddenLocally);
    EXPECT_FALSE(messages[0].pendingCloudUpload);
    EXPECT_FALSE(messages[0].sealedCiphertext.has_value());
    EXPECT_EQ(messages[0].createdAt, QDateTime::fromSecsSinceEpoch(1700000001, Qt::UTC));

    auto conversations = runTask(db.localConversations.select());
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_EQ(conversations[0].transportHint, QStringLiteral("cloud"));
    EXPECT_EQ(conversations[0].title, QStringLiteral("Bob"));
    EXPECT_FALSE(conversations[0].serverConversationId.has_value());

    EXPECT_EQ(runTask(db.localUsers.select()).size(), 1u);
    auto bundle = runTask(db.localPeerBundles.selectByKey(QStringLiteral("u2")));
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->registrationId, 42);
    EXPECT_EQ(bundle->identityKey, QByteArray::fromHex("05AA"));
    auto sessions = runTask(db.localSignalSessions.select());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].sessionBlob, QByteArray::fromHex("0102"));
    EXPECT_FALSE(sessions[0].identityKey.has_value()) << "rows from before version 9 carry no identity";

    auto contacts = runTask(db.localContacts.select());
    if (version >= 5) {
        ASSERT_EQ(contacts.size(), 1u);
        EXPECT_EQ(contacts[0].displayName, QStringLiteral("Carol"));
        EXPECT_EQ(contacts[0].nickname, QString(""));
        EXPECT_EQ(contacts[0].note, QString(""));
    } else {
        EXPECT_TRUE(contacts.empty());
    }
    EXPECT_TRUE(runTask(db.localBlockedUsers.select()).empty());

    RawSqlite oldRaw(oldPath);
    RawSqlite newRaw(newPath);
    EXPECT_EQ(oldRaw.userVersion(), 9);
    EXPECT_EQ(oldRaw.names("index"), kIndexes);
    EXPECT_EQ(schemaFacts(oldRaw), schemaFacts(newRaw)) << "upgraded from " << version;
}

INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, AppDatabaseUpgrade, ::testing::Range(1, 9));

TEST(AppDatabaseSchema, VersionAboveCurrentRunsNoStepAndIsSetTo9) {
    velmor::test::TempAppData app;
    const QString path = app.file(QStringLiteral("future.sqlite"));
    {
        AppDatabase fresh(path);
        touch(fresh);
    }
    RawSqlite(path).exec(QStringLiteral("PRAGMA user_version = 10"));
    {
        AppDatabase db(path);
        touch(db);
    }
    EXPECT_EQ(RawSqlite(path).userVersion(), 9);
}

TEST(AppDatabaseSchema, FailedUpgradeStepLeavesTheFileAtItsOldVersion) {
    velmor::test::TempAppData app;
    const QString path = app.file(QStringLiteral("v1.sqlite"));
    buildFileAtVersion(path, 1);
    // The column of the second step already exists, so its ALTER fails after the first step ran.
    RawSqlite(path).exec(QStringLiteral("ALTER TABLE local_messages ADD COLUMN hidden_locally INTEGER"));

    AppDatabase db(path);
    std::string firstError;
    try {
        touch(db);
        FAIL() << "the upgrade should fail";
    } catch (const SqliteException& e) {
        firstError = e.what();
    }
    EXPECT_THAT(firstError, HasSubstr("duplicate column name: hidden_locally"));

    {
        RawSqlite raw(path);
        EXPECT_EQ(raw.userVersion(), 1);
        EXPECT_EQ(raw.columnNames(QStringLiteral("local_conversations")),
                  (QStringList{"id", "type", "title", "peer_username", "peer_user_id", "updated_at"}))
            << "the first step is rolled back with the failed one";
        EXPECT_EQ(raw.columnNames(QStringLiteral("local_messages")),
                  (QStringList{"id", "conversation_id", "sender_device_id", "payload", "decrypt_failed", "is_outgoing",
                               "created_at", "hidden_locally"}));
        EXPECT_EQ(raw.rows(QStringLiteral("SELECT id, hex(payload) FROM local_messages")),
                  (std::vector<QStringList>{{"m1", "68690001"}}));
        EXPECT_EQ(raw.names("table").size(), 5);
        EXPECT_TRUE(raw.names("index").isEmpty());
        // Take the obstacle away: this database object still does not try again.
        raw.exec(QStringLiteral("ALTER TABLE local_messages DROP COLUMN hidden_locally"));
    }
    try {
        runTask(db.localUsers.select());
        FAIL() << "later statements fail with the same error";
    } catch (const SqliteException& e) {
        EXPECT_EQ(std::string(e.what()), firstError);
    }
    EXPECT_EQ(RawSqlite(path).userVersion(), 1);

    // The next start runs the whole upgrade from the old version.
    AppDatabase again(path);
    EXPECT_EQ(runTask(again.localMessages.select()).size(), 1u);
    EXPECT_EQ(RawSqlite(path).userVersion(), 9);
}

TEST(AppDatabaseSchema, FailedOpeningIsTriedAgainByTheNextStatement) {
    velmor::test::TempAppData app;
    const QString folder = app.file(QStringLiteral("later"));
    AppDatabase db(QDir(folder).filePath(QStringLiteral("db.sqlite")));
    EXPECT_THROW(touch(db), SqliteException);
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_NO_THROW(touch(db));
}

TEST(AppDatabaseSchema, DatabaseFilesAreOwnerOnlyWhateverTheUmask) {
    velmor::test::TempAppData app;
    const QString path = app.file(QStringLiteral("secret.sqlite"));
    const mode_t old = ::umask(0);
    {
        AppDatabase db(path);
        runTask(db.localUsers.insert(LocalUsersCompanion::insert("u1", "alice", "Alice")));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(path + QLatin1String(suffix)).constData(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "file" << suffix;
        }
    }
    ::umask(old);
}

TEST(AppDatabaseSchema, DefaultFileIsTheProfilesFileInTheSupportFolder) {
    velmor::test::TempAppData app;
    EXPECT_EQ(AppDatabase::defaultFilePath(),
              QDir(app.path()).filePath(profileDbFileName(QStringLiteral("velmor_local.sqlite"))));
    AppDatabase db;
    touch(db);
    EXPECT_TRUE(QFileInfo::exists(AppDatabase::defaultFilePath()));
}

TEST(AppDatabaseSchema, DeveloperProfileHasItsOwnFile) {
    velmor::test::TempAppData app;
    const QString defaultPath =
        QDir(appSupportDir()).filePath(profileDbFileName(QStringLiteral("velmor_local.sqlite"), QStringLiteral("default")));
    const QString profilePath = QDir(appSupportDir())
                                    .filePath(profileDbFileName(QStringLiteral("velmor_local.sqlite"), QStringLiteral("alice two")));
    EXPECT_TRUE(profilePath.endsWith(QStringLiteral("/velmor_local_alice_two.sqlite")));

    AppDatabase ordinary(defaultPath);
    AppDatabase profile(profilePath);
    runTask(ordinary.localUsers.insert(LocalUsersCompanion::insert("u1", "alice", "Alice")));
    EXPECT_EQ(runTask(ordinary.localUsers.select()).size(), 1u);
    EXPECT_TRUE(runTask(profile.localUsers.select()).empty());
    EXPECT_TRUE(QFileInfo::exists(defaultPath));
    EXPECT_TRUE(QFileInfo::exists(profilePath));
}

TEST(AppDatabaseSchema, ClosedDatabaseRefusesStatements) {
    velmor::test::TempAppData app;
    AppDatabase db(app.file(QStringLiteral("c.sqlite")));
    touch(db);
    runTask(db.close());
    try {
        touch(db);
        FAIL() << "a closed database runs nothing";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "database is closed");
    }
}

namespace {
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}
}  // namespace

// Two processes of one profile: the second waits for the first's write lock instead of failing, and
// reads the version again under it, so the upgrade runs once.
TEST(AppDatabaseSchema, TwoConnectionsOpeningAnOldFileTogetherBothSucceed) {
    velmor::test::TempAppData app;
    const QString path = app.file(QStringLiteral("shared.sqlite"));
    buildFileAtVersion(path, 1);
    RawSqlite holder(path);
    holder.exec(QStringLiteral("BEGIN IMMEDIATE"));
    AppDatabase first(path);
    AppDatabase second(path);
    auto a = first.customSelect(QStringLiteral("SELECT 1"));
    auto b = second.customSelect(QStringLiteral("SELECT 1"));
    // Both have read the old version by now and wait for the write lock.
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec(QStringLiteral("COMMIT"));
    });
    EXPECT_NO_THROW(runTask(std::move(a)));
    EXPECT_NO_THROW(runTask(std::move(b)));
    release.join();
    EXPECT_EQ(runTask(second.localMessages.select()).size(), 1u);
    EXPECT_EQ(RawSqlite(path).userVersion(), AppDatabase::schemaVersion);
}

TEST(AppDatabaseSchema, OpeningWaitsForAnotherConnectionInsteadOfFailingAtOnce) {
    velmor::test::TempAppData app;
    const QString path = app.file(QStringLiteral("busy.sqlite"));
    RawSqlite holder(path);  // a file still in rollback-journal mode, held by another writer
    holder.exec(QStringLiteral("CREATE TABLE other (a)"));
    holder.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    AppDatabase db(path);
    auto opening = db.customSelect(QStringLiteral("SELECT 1"));
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec(QStringLiteral("COMMIT"));
    });
    EXPECT_NO_THROW(runTask(std::move(opening)));
    release.join();
    EXPECT_EQ(RawSqlite(path).userVersion(), AppDatabase::schemaVersion);
}

TEST(AppDatabaseSchema, SupportFolderIsOwnerOnly) {
    velmor::test::TempAppData app;
    const mode_t old = ::umask(0);
    QDir(QFileInfo(app.path()).absolutePath()).removeRecursively();
    AppDatabase db;
    touch(db);
    ::umask(old);
    EXPECT_EQ(modeOf(app.path()), 0700u);
    EXPECT_EQ(modeOf(QFileInfo(app.path()).absolutePath()), 0700u);  // the company folder above it
    // A folder made before, by anyone, is restricted at the opening.
    const QString elsewhere = app.file(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(QFile::encodeName(elsewhere).constData(), 0777);
    AppDatabase other(QDir(elsewhere).filePath(QStringLiteral("db.sqlite")));
    touch(other);
    EXPECT_EQ(modeOf(elsewhere), 0700u);
}

// Killed at any moment of an upgrade, the file is either still at its old version or whole at the new
// one, and the next opening finishes the work with every row kept.
TEST(AppDatabaseSchema, KilledDuringAnUpgradeLosesNothing) {
    velmor::test::TempAppData app;
    const QString fresh = app.file(QStringLiteral("fresh.sqlite"));
    {
        AppDatabase db(fresh);
        touch(db);
    }
    auto* rng = QRandomGenerator::global();
    for (int round = 0; round < 20; ++round) {
        const QString path = app.file(QStringLiteral("old%1.sqlite").arg(round));
        const int version = 1 + round % (AppDatabase::schemaVersion - 1);
        buildFileAtVersion(path, version);
        QProcess opener;
        opener.start(QStringLiteral(VELMOR_DB_OPENER), {path});
        ASSERT_TRUE(opener.waitForStarted());
        opener.waitForReadyRead(30000);
        opener.waitForFinished(static_cast<int>(rng->bounded(8)));
        opener.kill();
        opener.waitForFinished();
        {
            RawSqlite raw(path);
            const int stored = raw.userVersion();
            EXPECT_TRUE(stored == version || stored == AppDatabase::schemaVersion) << "round " << round << ": version " << stored;
        }
        AppDatabase db(path);
        ASSERT_EQ(runTask(db.localMessages.select()).size(), 1u) << "round " << round;
        EXPECT_EQ(runTask(db.localSignalSessions.select()).size(), 1u) << "round " << round;
        EXPECT_EQ(runTask(db.localContacts.select()).size(), version >= 5 ? 1u : 0u) << "round " << round;
        RawSqlite raw(path);
        RawSqlite reference(fresh);
        EXPECT_EQ(raw.userVersion(), AppDatabase::schemaVersion);
        EXPECT_EQ(schemaFacts(raw), schemaFacts(reference)) << "round " << round;
    }
}
