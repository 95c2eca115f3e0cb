/*
 * Exercises AppDatabase against real SQLite files in a temporary location: typed inserts, updates
 * and selects, raw statements, transactions, watched queries and the account wipe. Tests turn the
 * database's asynchronous tasks into plain results with runTask, while watched lists arrive
 * through the event loop and are gathered by Lists. RawSqlite looks at, or prepares, the same file
 * without going through the class under test. The database opens its file at the first statement
 * rather than on construction, so a test that needs a prepared file must write it before its first
 * runTask.
 */
#include "data/local/app_database.h"
#include "raw_sqlite.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>

using namespace velmor;
using velmor::test::RawSqlite;
using velmor::test::runTask;
using velmor::test::spinUntil;
using ::testing::HasSubstr;

namespace {

// Whole seconds in UTC, the form in which stored times come back, so a value built here can be
// compared directly with one read from a row.
QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC); }

// The payload is the id's own UTF-8 bytes, which lets a test check later that a row still carries
// its own payload. hiddenLocally is set on each call, so rows made here do not exercise that
// column's SQL default.
LocalMessagesCompanion message(const QString& id, const QString& conversation, qint64 createdAt, bool hidden = false) {
    auto c = LocalMessagesCompanion::insert(id, conversation, QStringLiteral("dev"), id.toUtf8(), at(createdAt));
    c.hiddenLocally = hidden;
    return c;
}

// Collects every list a watch delivers.
template <typename T>
struct Lists {
    // One entry per delivery, in order of arrival: received[0] is the result of the first run and
    // received[1] the result after the next relevant write.
    std::vector<std::vector<T>> received;
    std::vector<std::string> errors;
    // Both callbacks capture this, so the object must not be moved, and must not be destroyed
    // while the watch can still deliver to it. A context object ends the listening when it is
    // destroyed; with nullptr there is no such early end.
    void listenTo(QueryWatch<T>& watch, QObject* context = nullptr) {
        watch.listen(
            context, [this](const std::vector<T>& rows) { received.push_back(rows); },
            [this](std::exception_ptr e) {
                // An exception_ptr can be read only by rethrowing it. Something not derived from
                // std::exception would leave this handler uncaught.
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    errors.emplace_back(ex.what());
                }
            });
    }
    // Passes once at least count lists have arrived, so a test that must rule out extra deliveries
    // also compares received.size() afterwards. Failed runs go to errors and do not count here.
    bool waitFor(std::size_t count) { return spinUntil([&] { return received.size() >= count; }); }
};

// Sorted, so comparisons do not depend on the order in which the query returned its rows.
QStringList ids(const std::vector<LocalMessage>& rows) {
    QStringList out;
    for (const auto& r : rows) out << r.id;
    out.sort();
    return out;
}

// Google Test builds a new fixture for each test, so each starts with its own database. Member
// order matters: path is made from app and db from path, and destruction runs in reverse, so the
// database goes before the temporary data.
class LocalTables : public ::testing::Test {
protected:
    velmor::test::TempAppData app;
    QString path = app.file(QStringLiteral("t.sqlite"));
    AppDatabase db{path};
};

}  // namespace

TEST_F(LocalTables, MessageRoundTripWithDefaultsBytesAndNull) {
    // The explicit length of 3 is needed because the first byte is NUL; taken as a C string, this
    // payload would be empty. Together with 0xff it shows that the bytes are not treated as text.
    auto c = LocalMessagesCompanion::insert("m1", "c1", "d1", QByteArray("\0\xff\x01", 3), at(1700000000));
    // Assigning nullopt gives the member an explicit NULL, which differs from leaving it absent as
    // the companion for m2 would without its own assignment.
    c.sealedCiphertext = std::nullopt;
    runTask(db.localMessages.insert(c));
    auto full = LocalMessagesCompanion::insert("m2", "c1", "d1", QByteArray(), at(1700000001));
    full.sealedCiphertext = QByteArray("sealed");
    full.isOutgoing = true;
    full.pendingCloudUpload = true;
    runTask(db.localMessages.insert(full));

    auto m1 = runTask(db.localMessages.selectByKey("m1"));
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->payload, QByteArray("\0\xff\x01", 3));
    EXPECT_FALSE(m1->sealedCiphertext.has_value());
    EXPECT_FALSE(m1->decryptFailed);
    EXPECT_FALSE(m1->isOutgoing);
    EXPECT_FALSE(m1->pendingCloudUpload);
    EXPECT_FALSE(m1->hiddenLocally);
    EXPECT_EQ(m1->createdAt, at(1700000000));
    // QDateTime equality compares instants, so the check above would also pass for a local time.
    // The time spec needs its own assertion.
    EXPECT_EQ(m1->createdAt.timeSpec(), Qt::UTC);

    auto m2 = runTask(db.localMessages.selectByKey("m2"));
    ASSERT_TRUE(m2);
    // QByteArray treats null and empty as equal, so this comparison cannot tell a NULL column from
    // an empty blob. The typeof query at the end of the test settles that.
    EXPECT_EQ(m2->payload, QByteArray());
    EXPECT_EQ(m2->sealedCiphertext, QByteArray("sealed"));
    EXPECT_TRUE(m2->isOutgoing);
    EXPECT_TRUE(m2->pendingCloudUpload);
    EXPECT_FALSE(runTask(db.localMessages.selectByKey("nope")).has_value());

    // An empty payload is stored as bytes, not NULL.
    EXPECT_EQ(RawSqlite(path).scalar("SELECT typeof(payload) FROM local_messages WHERE id = 'm2'"), "blob");
}

TEST_F(LocalTables, SubSecondPartsOfTimesAreDropped) {
    // .789 separates dropping from rounding: rounding would give 1700000001, while the expected
    // value is 1700000000.
    QDateTime t = at(1700000000).addMSecs(789);
    auto blocked = LocalBlockedUsersCompanion::insert("u", "x");
    blocked.blockedAt = t;
    runTask(db.localBlockedUsers.insert(blocked));
    EXPECT_EQ(runTask(db.localBlockedUsers.selectByKey("u"))->blockedAt, at(1700000000));
}

TEST_F(LocalTables, InsertTakesSqlDefaultsForAbsentMembers) {
    // Taken before the inserts, so the time defaults must fall between this value and the clock
    // read afterwards. Whole seconds on both sides keep the bounds true even when everything
    // happens within one second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    runTask(db.localConversations.insert(LocalConversationsCompanion::insert("c1", "group")));
    runTask(db.localContacts.insert(LocalContactsCompanion::insert("u1", "carol")));
    auto conv = runTask(db.localConversations.selectByKey("c1"));
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->transportHint, "cloud");
    // A nullable column with no default reads back as an empty optional, unlike displayName and
    // nickname below, which default to empty strings.
    EXPECT_FALSE(conv->title.has_value());
    EXPECT_GE(conv->updatedAt.toSecsSinceEpoch(), before);
    EXPECT_LE(conv->updatedAt.toSecsSinceEpoch(), QDateTime::currentSecsSinceEpoch());
    auto contact = runTask(db.localContacts.selectByKey("u1"));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->displayName, "");
    EXPECT_EQ(contact->nickname, "");
    EXPECT_GE(contact->savedAt.toSecsSinceEpoch(), before);
}

TEST_F(LocalTables, InsertMissingRequiredMemberNamesItBeforeAnySql) {
    // Holding a function rather than a task means no insert starts until the loop calls it inside
    // its try block, so an error is caught whether it is thrown at the call or while the task
    // runs.
    struct Case {
        std::function<QCoro::Task<qint64>()> insert;
        const char* member;
    };
    const Case cases[] = {
        {[&] {
             auto c = message("m1", "c1", 1);
             c.createdAt = Value<QDateTime>::absent();
             return db.localMessages.insert(c);
         },
         "LocalMessagesCompanion.createdAt"},
        {[&] {
             // senderDeviceId, payload and createdAt are all absent here; the error is expected to
             // name senderDeviceId.
             LocalMessagesCompanion c;
             c.id = "m1";
             c.conversationId = "c1";
             return db.localMessages.insert(c);
         },
         "LocalMessagesCompanion.senderDeviceId"},
        {[&] {
             LocalContactsCompanion c;
             c.userId = "u1";
             c.displayName = "Carol";
             return db.localContacts.insert(c);
         },
         "LocalContactsCompanion.username"},
        {[&] {
             auto c = LocalPeerBundlesCompanion::insert("u1", "b", "B", "d", "k");
             c.identityKey = Value<QByteArray>::absent();
             return db.localPeerBundles.insert(c);
         },
         "LocalPeerBundlesCompanion.identityKey"},
        {[&] {
             // Here the key itself is missing while the other member is set, so a primary key gets
             // the same check as an ordinary required column.
             LocalSignalSessionsCompanion c;
             c.sessionBlob = QByteArray("s");
             return db.localSignalSessions.insert(c);
         },
         "LocalSignalSessionsCompanion.peerUserId"},
    };
    for (const auto& c : cases) {
        try {
            runTask(c.insert());
            ADD_FAILURE() << "accepted without " << c.member;
        } catch (const ArgumentError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.member));
        }
    }
    EXPECT_FALSE(QFileInfo::exists(path)) << "no statement ran, so the file was never opened";
}

TEST_F(LocalTables, NotNullColumnReadBackAsNullFailsClearly) {
    // A damaged file whose payload column lost its NOT NULL.
    {
        RawSqlite raw(path);
        // created_at has lost its NOT NULL as well, and the CHECK constraints are left out, so
        // SQLite accepts the bad rows inserted below.
        raw.exec("CREATE TABLE local_messages (id TEXT NOT NULL, conversation_id TEXT NOT NULL, sender_device_id TEXT NOT "
                 "NULL, payload BLOB, decrypt_failed INTEGER NOT NULL DEFAULT 0, is_outgoing INTEGER NOT NULL DEFAULT 0, "
                 "sealed_ciphertext BLOB, pending_cloud_upload INTEGER NOT NULL DEFAULT 0, hidden_locally INTEGER NOT "
                 "NULL DEFAULT 0, created_at INTEGER, PRIMARY KEY (id))");
        raw.exec("INSERT INTO local_messages (id, conversation_id, sender_device_id, payload, created_at) VALUES "
                 "('m1', 'c1', 'd1', NULL, 5)");
        // INTEGER affinity keeps text that does not look like a number, so 'yesterday' is stored
        // as text. The payload is valid, which keeps this row from failing for the same reason as
        // m1. Since decrypt_failed is 7 too, the later check accepts a message about whichever
        // local_messages column is reported.
        raw.exec("INSERT INTO local_messages (id, conversation_id, sender_device_id, payload, created_at, decrypt_failed) "
                 "VALUES ('m2', 'c2', 'd1', X'00', 'yesterday', 7)");
        // 9 is the version a database created by AppDatabase carries, as the wipe test confirms,
        // so opening takes this file as current and leaves the damaged table as it is.
        raw.exec("PRAGMA user_version = 9");
    }
    try {
        runTask(db.localMessages.select(SqlSelect().where(LocalMessagesTable::id.eq("m1"))));
        FAIL() << "NULL payload accepted";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "local_messages.payload is NULL but must hold a value");
    }
    try {
        runTask(db.localMessages.selectByKey("m2"));
        FAIL() << "a text time accepted";
    } catch (const FormatError& e) {
        EXPECT_THAT(e.what(), HasSubstr("local_messages."));
    }

    // The window query reports the same failure to its listener.
    auto watch = db.watchRecentMessagesPerConversation();
    Lists<LocalMessage> lists;
    lists.listenTo(*watch);
    // Waits on errors directly because waitFor counts delivered lists, and a failed run adds none.
    ASSERT_TRUE(spinUntil([&] { return !lists.errors.empty(); }));
    EXPECT_THAT(lists.errors.front(), HasSubstr("local_messages.payload is NULL"));
}

TEST_F(LocalTables, RowsFromTheSameRowAreEqualWithTheSameHash) {
    auto c = LocalPeerBundlesCompanion::insert("u2", "bob", "Bob", "d2", QByteArray::fromHex("05aabb"));
    c.signedPublicKey = QByteArray::fromHex("0102");
    c.kyberKeyId = 7;
    runTask(db.localPeerBundles.insert(c));
    auto a = runTask(db.localPeerBundles.selectByKey("u2"));
    auto b = runTask(db.localPeerBundles.selectByKey("u2"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Equal rows must hash equally for hashed containers to work. Both qHash and std::hash are
    // checked because Qt containers use the first and the unordered_set below uses the second.
    EXPECT_EQ(qHash(*a), qHash(*b));
    EXPECT_EQ(std::hash<LocalPeerBundle>{}(*a), std::hash<LocalPeerBundle>{}(*b));

    LocalPeerBundle changed = *a;
    changed.signedPublicKey = QByteArray::fromHex("0103");
    EXPECT_NE(changed, *a);
    // Different values are allowed to share a hash in general; for this fixed pair, differing
    // hashes show that signedPublicKey takes part in the hash.
    EXPECT_NE(qHash(changed), qHash(*a));
    LocalPeerBundle nulled = *a;
    // Turns a key id of 7 into null, so equality must tell a missing value from a present one.
    nulled.kyberKeyId.reset();
    EXPECT_NE(nulled, *a);
    // a and b collapse into one element and changed stays apart, giving 2 from three insertions.
    std::unordered_set<LocalPeerBundle> set{*a, *b, changed};
    EXPECT_EQ(set.size(), 2u);

    // Date-times compare as instants.
    LocalUser u{"u", "n", "N"};
    // The same instant written two ways: 00:01:40 UTC and 01:01:40 at an offset of one hour. The
    // hash must therefore depend on the instant and not on the displayed time.
    LocalBlockedUser x{"u", "n", at(100)}, y{"u", "n", at(100).toOffsetFromUtc(3600)};
    EXPECT_EQ(x, y);
    EXPECT_EQ(qHash(x), qHash(y));
    EXPECT_EQ(u.toString(), "LocalUser(id: u, username: n, displayName: N)");

    // The text form names fields but never prints key bytes.
    const QString text = a->toString();
    EXPECT_THAT(text.toStdString(), HasSubstr("LocalPeerBundle(userId: u2"));
    // The key was built from 05aabb, which is three bytes, so the text gives the length in place
    // of the content. The search below ignores case because hex may be printed either way.
    EXPECT_THAT(text.toStdString(), HasSubstr("identityKey: <3 bytes>"));
    EXPECT_THAT(text.toStdString(), HasSubstr("oneTimeKeyId: null"));
    EXPECT_FALSE(text.contains("05aabb", Qt::CaseInsensitive));
}

TEST_F(LocalTables, InsertOnConflictUpdateKeepsColumnsItDoesNotName) {
    auto contact = LocalContactsCompanion::insert("u1", "carol");
    contact.nickname = "Caz";
    contact.note = "met at work";
    contact.savedAt = at(1000);
    runTask(db.localContacts.insertOnConflictUpdate(contact));

    // nickname, note and savedAt are absent here. Replacing the whole row would reset them to
    // their defaults, an empty nickname and the current time, so their old values below show that
    // the existing row was updated in place.
    auto again = LocalContactsCompanion::insert("u1", "carol2");
    again.displayName = "Carol";
    runTask(db.localContacts.insertOnConflictUpdate(again));

    auto row = runTask(db.localContacts.selectByKey("u1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->username, "carol2");
    EXPECT_EQ(row->displayName, "Carol");
    EXPECT_EQ(row->nickname, "Caz");
    EXPECT_EQ(row->note, "met at work");
    EXPECT_EQ(row->savedAt, at(1000));
    EXPECT_EQ(runTask(db.localContacts.select()).size(), 1u);

    // Key only: nothing to change, the row stays.
    runTask(db.localSignalSessions.insertOnConflictUpdate(LocalSignalSessionsCompanion::insert("p", "one")));
    // This companion carries a blob besides the key, so the conflict on "p" overwrites "one" with
    // "two".
    runTask(db.localSignalSessions.insertOnConflictUpdate(LocalSignalSessionsCompanion::insert("p", "two")));
    EXPECT_EQ(runTask(db.localSignalSessions.selectByKey("p"))->sessionBlob, "two");
}

TEST_F(LocalTables, ConstraintsFailWithSqlitesError) {
    runTask(db.localUsers.insert(LocalUsersCompanion::insert("u1", "a", "A")));
    try {
        runTask(db.localUsers.insert(LocalUsersCompanion::insert("u1", "b", "B")));
        FAIL() << "repeated key accepted";
    } catch (const SqliteException& e) {
        EXPECT_THAT(e.what(), HasSubstr("UNIQUE constraint failed: local_users.id"));
    }
    try {
        // The row has to exist first: a CHECK is evaluated per changed row, so an UPDATE that
        // matches nothing would succeed.
        runTask(db.localMessages.insert(message("m", "c", 1)));
        // Goes through raw SQL because the typed member takes a bool and cannot carry a 2. The
        // last argument names the tables the statement writes, so that watches on them can be
        // told.
        runTask(db.customStatement("UPDATE local_messages SET hidden_locally = 2", {}, {LocalMessagesTable::tableName}));
        FAIL() << "a truth value of 2 accepted";
    } catch (const SqliteException& e) {
        EXPECT_THAT(e.what(), HasSubstr("CHECK constraint failed"));
    }
}

TEST_F(LocalTables, SelectUpdateAndDeleteWithConditions) {
    for (int i = 0; i < 6; ++i)
        runTask(db.localMessages.insert(message(QStringLiteral("m%1").arg(i), i % 2 ? "odd" : "even", 100 + i)));

    // The loop stored m0 to m5 at times 100 to 105, with m1, m3 and m5 in "odd". Newest first and
    // cut to two, that leaves m5 (105) and m3 (103).
    auto odd = runTask(db.localMessages.select(SqlSelect()
                                                   .where(LocalMessagesTable::conversationId.eq("odd"))
                                                   .orderBy(LocalMessagesTable::createdAt.desc())
                                                   .limit(2)));
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].id, "m5");
    EXPECT_EQ(odd[1].id, "m3");

    // An update writes just the members that are set, so this companion touches one column.
    LocalMessagesCompanion pending;
    pending.pendingCloudUpload = true;
    // "even" holds m0 (100), m2 (102) and m4 (104). The bound of 102 is inclusive and drops only
    // m0, hence 2 changed rows.
    const int changed = runTask(db.localMessages.update(
        LocalMessagesTable::conversationId.eq("even") && LocalMessagesTable::createdAt.ge(at(102)), pending));
    EXPECT_EQ(changed, 2);
    auto rows = runTask(db.localMessages.select(SqlSelect().where(LocalMessagesTable::pendingCloudUpload.eq(true))));
    EXPECT_EQ(ids(rows), (QStringList{"m2", "m4"}));
    EXPECT_EQ(rows[0].payload, rows[0].id.toUtf8()) << "update leaves unnamed columns alone";

    EXPECT_EQ(runTask(db.localMessages.select(SqlSelect().where(LocalMessagesTable::sealedCiphertext.isNull()))).size(), 6u);
    EXPECT_EQ(runTask(db.localMessages.select(SqlSelect().where(LocalMessagesTable::id.isIn(QStringList{"m0", "m5", "x"})))).size(),
              2u);
    // An empty list matches no row; it must neither produce an error nor drop the condition and
    // return the whole table.
    EXPECT_TRUE(runTask(db.localMessages.select(SqlSelect().where(LocalMessagesTable::id.isIn(QStringList{})))).empty());

    // Three rows in "odd" plus m0 make 4, leaving m2 and m4.
    EXPECT_EQ(runTask(db.localMessages.deleteWhere(LocalMessagesTable::conversationId.eq("odd") ||
                                                   LocalMessagesTable::id.eq("m0"))),
              4);
    EXPECT_EQ(ids(runTask(db.localMessages.select())), (QStringList{"m2", "m4"}));
    // A companion with no member set gives an UPDATE nothing to assign, so it is refused as an
    // argument error.
    EXPECT_THROW(runTask(db.localMessages.update(LocalMessagesTable::id.eq("m2"), LocalMessagesCompanion())),
                 ArgumentError);
}

TEST_F(LocalTables, ValuesNeverBecomeSql) {
    // Pasted into SQL text, this would close the string literal and start a second statement.
    // Finding it again unchanged as id and username shows that values are bound.
    const QString hostile = QStringLiteral("x'); DROP TABLE local_users; --");
    runTask(db.localUsers.insert(LocalUsersCompanion::insert(hostile, hostile, "\"quoted\"")));
    auto rows = runTask(db.localUsers.select(SqlSelect().where(LocalUsersTable::username.eq(hostile))));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, hostile);
    auto raw = runTask(db.customSelect("SELECT count(*) AS n FROM local_users WHERE id = ?", {hostile}));
    EXPECT_EQ(raw.row(0).value("n"), SqlValue(1));
    // SQLite's own API compiles just the first statement of a string and reads an unbound
    // parameter as NULL, both without an error. Here each case is rejected instead.
    EXPECT_THROW(runTask(db.customSelect("SELECT 1; SELECT 2")), ArgumentError);
    EXPECT_THROW(runTask(db.customSelect("SELECT ?", {})), ArgumentError);
}

TEST_F(LocalTables, StatementsRunInTheOrderReceivedAndResumeOnTheCallersThread) {
    std::vector<QCoro::Task<qint64>> inserts;
    // Calling insert already hands the statement to the database; the returned task is kept so
    // that its result can be collected later.
    for (int i = 0; i < 50; ++i) inserts.push_back(db.localMessages.insert(message(QString::number(i), "c", i)));
    // Queued behind all fifty without waiting for any.
    auto count = runTask(db.customSelect("SELECT count(*) FROM local_messages"));
    EXPECT_EQ(count.values(0).at(0), SqlValue(50));
    // Finishes all fifty tasks, so an insert that failed would surface here as an exception.
    for (auto& t : inserts) runTask(std::move(t));

    QThread* resumedOn = nullptr;
    // The closure is a temporary that lives until the end of this full expression. runTask
    // completes the coroutine before then, so the captured reference stays valid across the
    // co_await.
    runTask([&]() -> QCoro::Task<void> {
        co_await db.localUsers.select();
        resumedOn = QThread::currentThread();
    }());
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

TEST_F(LocalTables, TransactionCommitsTogetherOrNotAtAll) {
    QSignalSpy updated(&db, &AppDatabase::tablesUpdated);
    // Inside the callback the overloads taking tx run at once and return plain results, so nothing
    // is awaited. The select sees the uncommitted m1, hence a result of 1.
    const int result = runTask(db.transaction([&](Transaction& tx) {
        db.localConversations.insert(tx, LocalConversationsCompanion::insert("c1", "dm"));
        db.localMessages.insert(tx, message("m1", "c1", 1));
        return int(db.localMessages.select(tx).size());
    }));
    EXPECT_EQ(result, 1);
    // The signal may arrive after the task has finished, so the test spins for it. One commit
    // gives one signal listing both written tables.
    ASSERT_TRUE(spinUntil([&] { return updated.count() == 1; }));
    EXPECT_EQ(updated.at(0).at(0).toStringList(), (QStringList{"local_conversations", "local_messages"}));

    // m2 is inserted successfully before the repeated m1 fails, so its absence later shows that
    // earlier writes of the same transaction are undone.
    EXPECT_THROW(runTask(db.transaction([&](Transaction& tx) {
                     db.localMessages.insert(tx, message("m2", "c1", 2));
                     db.localMessages.insert(tx, message("m1", "c1", 3));  // repeated key
                 })),
                 SqliteException);
    // The callback's own exception undoes the write and reaches the caller with its type intact.
    EXPECT_THROW(runTask(db.transaction([&](Transaction& tx) {
                     db.localUsers.insert(tx, LocalUsersCompanion::insert("u", "a", "A"));
                     throw StateError(QStringLiteral("changed my mind"));
                 })),
                 StateError);
    EXPECT_EQ(ids(runTask(db.localMessages.select())), QStringList{"m1"});
    EXPECT_TRUE(runTask(db.localUsers.select()).empty());
    // Acts as a barrier: this query runs after everything already queued, and processEvents then
    // delivers pending signals. Without it, a late signal could be missed by the count below.
    runTask(db.customSelect("SELECT 1"));
    QCoreApplication::processEvents();
    EXPECT_EQ(updated.count(), 1) << "rolled-back writes announce nothing";
}

TEST_F(LocalTables, WindowKeepsTheTwelveNewestVisibleMessagesPerConversation) {
    runTask(db.transaction([&](Transaction& tx) {
        // Numbers are padded to two digits so that sorting the ids as text gives their numeric
        // order, which the expected lists rely on.
        for (int i = 0; i < 30; ++i) db.localMessages.insert(tx, message(QStringLiteral("a%1").arg(i, 2, 10, QChar('0')), "A", i));
        for (int i = 0; i < 3; ++i) db.localMessages.insert(tx, message(QStringLiteral("b%1").arg(i), "B", i));
        // C: 14 older visible messages under 12 newer hidden ones.
        for (int i = 0; i < 26; ++i)
            db.localMessages.insert(tx, message(QStringLiteral("c%1").arg(i, 2, 10, QChar('0')), "C", i, i >= 14));
    }));
    auto watch = db.watchRecentMessagesPerConversation();
    Lists<LocalMessage> lists;
    lists.listenTo(*watch);
    ASSERT_TRUE(lists.waitFor(1));

    std::map<QString, QStringList> byConversation;
    for (const auto& m : lists.received[0]) byConversation[m.conversationId] << m.id;
    // Sorts each group because the test fixes which messages are chosen, not the order of the
    // rows.
    for (auto& [conv, list] : byConversation) list.sort();
    QStringList a, b, c;
    for (int i = 18; i < 30; ++i) a << QStringLiteral("a%1").arg(i);
    b << "b0" << "b1" << "b2";
    // In C, c14 to c25 are hidden and c00 to c13 visible, so the twelve newest visible ones are
    // c02 to c13. Counting twelve before filtering out hidden rows would leave C empty.
    for (int i = 2; i < 14; ++i) c << QStringLiteral("c%1").arg(i, 2, 10, QChar('0'));
    EXPECT_EQ(byConversation["A"], a);
    EXPECT_EQ(byConversation["B"], b);
    EXPECT_EQ(byConversation["C"], c);
    // 12 from A, all 3 from B and 12 from C; the total also rules out repeated rows.
    EXPECT_EQ(lists.received[0].size(), 27u);
}

TEST_F(LocalTables, MessageHiddenAfterListeningLeavesTheNextList) {
    runTask(db.localMessages.insert(message("m1", "c", 1)));
    runTask(db.localMessages.insert(message("m2", "c", 2)));
    auto watch = db.watchRecentMessagesPerConversation();
    Lists<LocalMessage> lists;
    lists.listenTo(*watch);
    ASSERT_TRUE(lists.waitFor(1));
    EXPECT_EQ(ids(lists.received[0]), (QStringList{"m1", "m2"}));

    LocalMessagesCompanion hide;
    hide.hiddenLocally = true;
    // The first list was awaited before this write, so received[1] must be the result of the
    // update.
    runTask(db.localMessages.update(LocalMessagesTable::id.eq("m2"), hide));
    ASSERT_TRUE(lists.waitFor(2));
    EXPECT_EQ(ids(lists.received[1]), QStringList{"m1"});

    // A write to another table does not re-run it; a custom statement naming the table does.
    runTask(db.localUsers.insert(LocalUsersCompanion::insert("u", "a", "A")));
    // Had the insert into local_users re-run the query, received[2] would be an extra list holding
    // only m1. Expecting both messages there checks that write and this one together.
    runTask(db.customStatement("UPDATE local_messages SET hidden_locally = 0", {}, {LocalMessagesTable::tableName}));
    ASSERT_TRUE(lists.waitFor(3));
    EXPECT_EQ(ids(lists.received[2]), (QStringList{"m1", "m2"}));
    runTask(db.customSelect("SELECT 1"));
    QCoreApplication::processEvents();
    EXPECT_EQ(lists.received.size(), 3u);
}

TEST_F(LocalTables, LateListenerGetsOnlyTheCurrentList) {
    auto watch = db.localUsers.watch(SqlSelect().orderBy(LocalUsersTable::id.asc()));
    Lists<LocalUser> first, late;
    first.listenTo(*watch);
    ASSERT_TRUE(first.waitFor(1));
    runTask(db.localUsers.insert(LocalUsersCompanion::insert("u1", "a", "A")));
    ASSERT_TRUE(first.waitFor(2));

    late.listenTo(*watch);
    // The late listener starts with the current list, [u1], and not with the empty list that first
    // received earlier.
    ASSERT_TRUE(late.waitFor(1));
    ASSERT_EQ(late.received[0].size(), 1u);
    EXPECT_EQ(late.received[0][0].id, "u1");
    runTask(db.localUsers.insert(LocalUsersCompanion::insert("u2", "b", "B")));
    ASSERT_TRUE(late.waitFor(2));
    ASSERT_TRUE(first.waitFor(3));
    EXPECT_EQ(late.received[1].size(), 2u);
    // Exactly three lists, empty, one user and two users: the arrival of a second listener did not
    // send first a repeat.
    EXPECT_EQ(first.received.size(), 3u);
}

TEST_F(LocalTables, WipeEmptiesEveryTableAndWatchersSeeAnEmptyList) {
    // One row goes into each of the seven tables, so a table missed by the wipe would show a count
    // of 1 below.
    runTask(db.transaction([&](Transaction& tx) {
        db.localUsers.insert(tx, LocalUsersCompanion::insert("u", "a", "A"));
        db.localConversations.insert(tx, LocalConversationsCompanion::insert("c", "dm"));
        db.localMessages.insert(tx, message("m", "c", 1));
        db.localPeerBundles.insert(tx, LocalPeerBundlesCompanion::insert("p", "b", "B", "d", "k"));
        db.localSignalSessions.insert(tx, LocalSignalSessionsCompanion::insert("p", "s"));
        db.localContacts.insert(tx, LocalContactsCompanion::insert("p", "b"));
        db.localBlockedUsers.insert(tx, LocalBlockedUsersCompanion::insert("q", "z"));
    }));
    auto watch = db.watchRecentMessagesPerConversation();
    Lists<LocalMessage> lists;
    lists.listenTo(*watch);
    ASSERT_TRUE(lists.waitFor(1));
    ASSERT_EQ(lists.received[0].size(), 1u);

    runTask(db.wipeLocalAccountData());
    ASSERT_TRUE(lists.waitFor(2));
    EXPECT_TRUE(lists.received[1].empty());
    RawSqlite raw(path);
    // A table name cannot be a bound parameter, so it is placed in the text as a quoted
    // identifier.
    for (const QString& table : raw.names("table"))
        EXPECT_EQ(raw.scalar(QStringLiteral("SELECT count(*) FROM \"%1\"").arg(table)), "0") << table.toStdString();
    // Keeps the loop above from passing on an empty list of names, and shows with the index count
    // and version that the wipe removes rows while the schema stays.
    EXPECT_EQ(raw.names("table").size(), 7);
    EXPECT_EQ(raw.names("index").size(), 4);
    EXPECT_EQ(raw.userVersion(), 9);
}

TEST_F(LocalTables, FailingDeleteInsideTheWipeRollsEverythingBack) {
    runTask(db.localMessages.insert(message("m", "c", 1)));
    // The trigger below fires per deleted row, so without this contact the wipe would succeed.
    runTask(db.localContacts.insert(LocalContactsCompanion::insert("p", "b")));
    runTask(db.localUsers.insert(LocalUsersCompanion::insert("u", "a", "A")));
    runTask(db.customStatement("CREATE TRIGGER keep_contacts BEFORE DELETE ON local_contacts "
                               "BEGIN SELECT RAISE(ABORT, 'contacts are kept'); END"));
    auto watch = db.watchRecentMessagesPerConversation();
    Lists<LocalMessage> lists;
    lists.listenTo(*watch);
    ASSERT_TRUE(lists.waitFor(1));

    try {
        runTask(db.wipeLocalAccountData());
        FAIL() << "the wipe should fail";
    } catch (const SqliteException& e) {
        EXPECT_THAT(e.what(), HasSubstr("contacts are kept"));
    }
    EXPECT_EQ(runTask(db.localMessages.select()).size(), 1u) << "deleted before the failure, then restored";
    EXPECT_EQ(runTask(db.localContacts.select()).size(), 1u);
    EXPECT_EQ(runTask(db.localUsers.select()).size(), 1u);
    // Delivers anything still pending, so the count of one list shows that the rolled-back wipe
    // did not re-run the watch.
    QCoreApplication::processEvents();
    EXPECT_EQ(lists.received.size(), 1u);
}

TEST_F(LocalTables, WatchesAndListenersCanGoAtAnyTime) {
    runTask(db.localMessages.insert(message("m", "c", 1)));
    {
        auto gone = db.watchRecentMessagesPerConversation();
        Lists<LocalMessage> lists;
        // lists is destroyed before gone, and its callbacks hold a pointer to it. The queued run
        // must therefore deliver nothing once the watch is destroyed.
        lists.listenTo(*gone);
    }  // destroyed with its first run still queued

    auto watch = db.watchRecentMessagesPerConversation();
    Lists<LocalMessage> kept, withContext;
    kept.listenTo(*watch);
    auto context = std::make_unique<QObject>();
    withContext.listenTo(*watch, context.get());
    ASSERT_TRUE(kept.waitFor(1));
    ASSERT_TRUE(withContext.waitFor(1));
    // Ends just the listener tied to this context; kept shares the watch and must go on receiving.
    context.reset();
    runTask(db.localMessages.insert(message("m2", "c", 2)));
    ASSERT_TRUE(kept.waitFor(2));
    EXPECT_EQ(withContext.received.size(), 1u) << "a listener stops with its context";

    // A listener may drop the watch from inside its callback.
    std::unique_ptr<QueryWatch<LocalMessage>> selfDropping = db.watchRecentMessagesPerConversation();
    int calls = 0;
    // reset() destroys the watch while it is still calling this function. The counter is raised
    // first, and no captured variable is touched after the reset.
    selfDropping->listen(nullptr, [&](const std::vector<LocalMessage>&) {
        ++calls;
        selfDropping.reset();
    });
    ASSERT_TRUE(spinUntil([&] { return calls == 1; }));
    runTask(db.localMessages.insert(message("m3", "c", 3)));
    // Waiting for kept to see m3 shows that the write has reached the remaining watch, which gives
    // the unchanged call count below its meaning.
    ASSERT_TRUE(kept.waitFor(3));
    EXPECT_EQ(calls, 1);
}

// Stands outside the fixture because it must destroy the database halfway through, while the watch
// is still held.
TEST(LocalTablesLifetime, WatchOutlivingItsDatabaseIsInert) {
    velmor::test::TempAppData app;
    auto db = std::make_unique<AppDatabase>(app.file(QStringLiteral("w.sqlite")));
    auto watch = db->watchRecentMessagesPerConversation();
    Lists<LocalMessage> lists;
    lists.listenTo(*watch);
    // Happens before any event is processed, so the first run requested by listenTo has not been
    // delivered and must be dropped.
    db.reset();
    QCoreApplication::processEvents();
    lists.listenTo(*watch);  // does nothing, fails nothing
    EXPECT_TRUE(lists.received.empty());
}
