/*
 * Checks how stored conversations and messages become the ordered, filtered rows of the chat list,
 * along with the blocking, group drafts and conversation paths around it. Most tests write rows
 * into a real database in a temporary folder, through a ProviderScope whose clock stays at kNow,
 * and then spin the event loop until the controller's model shows the result, because changes
 * reach it asynchronously. Others go one layer lower, reading the preview windows from
 * ChatListSource or feeding arrangements straight into ChatListModel. Message times are mostly
 * small offsets in seconds from t0, so the order of rows can be read off the numbers.
 */
#include "data/local/app_database.h"
#include "conversations/blocked_users.h"
#include "features/chats/chat_list_controller.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "features/chats/new_conversation.h"
#include "common/time_labels.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "velmor/domain/clock.h"
#include "velmor/test/support.h"

#include "velmor/test/memory_secret_store.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using test::runTask;
using test::spinUntil;

// A fixed moment in UTC, so that expiry and relative time labels come out the same on any machine
// and day.
const QDateTime kNow = QDateTime(QDate(2026, 12, 26), QTime(12, 0), Qt::UTC);

// `updatedAt` is in seconds since the epoch and decides the place among unpinned chats. Peer and
// title are optional so that a test can leave them out and see what the row falls back to.
LocalConversationsCompanion conversation(const QString& id, const QString& type, qint64 updatedAt,
                                         std::optional<QString> peerId = std::nullopt,
                                         std::optional<QString> peerName = std::nullopt,
                                         std::optional<QString> title = std::nullopt) {
    LocalConversationsCompanion c;
    c.id = id;
    c.type = type;
    c.title = title;
    c.peerUserId = peerId;
    c.peerUsername = peerName;
    c.transportHint = QStringLiteral("cloud");
    c.updatedAt = QDateTime::fromSecsSinceEpoch(updatedAt, Qt::UTC);
    return c;
}

// The payload is stored as given: plain bytes read as a text message, while the encode helpers
// make controls and expiring texts. Times are whole seconds, so messages can share one, and then
// the order of insertion decides which is newest.
LocalMessagesCompanion message(const QString& id, const QString& conversationId, qint64 createdAt, QByteArray payload,
                               bool outgoing = false) {
    LocalMessagesCompanion m;
    m.id = id;
    m.conversationId = conversationId;
    m.senderDeviceId = QStringLiteral("dev");
    m.payload = std::move(payload);
    m.decryptFailed = false;
    m.isOutgoing = outgoing;
    m.pendingCloudUpload = false;
    m.hiddenLocally = false;
    m.createdAt = QDateTime::fromSecsSinceEpoch(createdAt, Qt::UTC);
    return m;
}

class ChatList : public ::testing::Test {
protected:
    test::TempAppData folder;
    test::MemorySecretStore secrets;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    // Declared after the folder, secrets and clock it is built from, so it is destroyed before
    // them.
    std::unique_ptr<ProviderScope> scope;

    void SetUp() override {
        ProviderScopeConfig config;
        config.appDataFolder = folder.path();
        config.secrets = &secrets;
        config.clock = clock;
        scope = std::make_unique<ProviderScope>(config);
    }
    void TearDown() override {
        // Waits until dispose has finished, while the secrets and folder still exist. GoogleTest
        // calls TearDown even when SetUp failed, and then there may be no scope.
        if (scope) runTask(scope->dispose());
    }
    AppDatabase& db() { return scope->database(); }
    // Each add is a write of its own, finished on return. Where a message and its conversation's
    // time must land together, a test uses a transaction instead.
    void add(LocalConversationsCompanion c) { runTask(db().localConversations.insert(std::move(c))); }
    void add(LocalMessagesCompanion m) { runTask(db().localMessages.insert(std::move(m))); }
    // Sets one field of the companion; the unset ones keep their stored values. Adding a message
    // through `add` does not move its chat, so tests that need the new place call this too.
    void touch(const QString& conversationId, qint64 at) {
        LocalConversationsCompanion c;
        c.updatedAt = QDateTime::fromSecsSinceEpoch(at, Qt::UTC);
        runTask(db().localConversations.update(LocalConversationsTable::id.eq(conversationId), c));
    }

    // Returns a list that is ready to be checked: the rows are loaded, and so are the preferences
    // with pins and read marks. Without the second wait a test could see a row before its pin or
    // read state is applied.
    std::unique_ptr<ChatListController> openList() {
        auto list = std::make_unique<ChatListController>(*scope);
        // Owned by the list, so it watches the model for as long as the list lives. In Fatal mode
        // an inconsistent change, such as a wrong row range in a signal, aborts the test program
        // at that point.
        new QAbstractItemModelTester(list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal, list.get());
        EXPECT_TRUE(spinUntil([&] { return !list->loading(); }));
        runTask(scope->conversationPrefs().whenLoaded());
        return list;
    }
    // Spins until the list shows `ids` in that order.
    static bool shows(ChatListController& list, const QStringList& ids) {
        // The ids are collected anew on each poll, since the model changes while the loop spins.
        // After five seconds without a match the result is false, and the caller's assertion
        // reports it.
        return spinUntil(
            [&] {
                QStringList now;
                for (const auto& e : list.model()->entries()) now << e.id;
                return now == ids;
            },
            std::chrono::seconds(5));
    }
    // The reference points into the model's own entries, so use it before the event loop runs
    // again; an update may replace the entry. A missing id throws, which fails the test instead of
    // reading past the end.
    static const ChatListEntry& row(ChatListController& list, const QString& id) {
        for (const auto& e : list.model()->entries())
            if (e.id == id) return e;
        throw std::runtime_error("no such row");
    }
};

// One hour before kNow, so the offsets of up to 100 seconds used below still lie in the past.
const qint64 t0 = kNow.toSecsSinceEpoch() - 3600;

// Blocking the same user twice must leave one row: the name follows the latest call, the time
// stays that of the first. Ids are trimmed; names are also lower-cased and lose their leading @.
TEST_F(ChatList, BlockKeepsTheFirstBlockedTimeAndStoresNormalisedNames) {
    BlockedUsersController& blocks = scope->blockedUsersController();
    runTask(blocks.block(QStringLiteral("  u1  "), QStringLiteral(" @Alice ")));
    // Replaces the time of the first block with a value the clock cannot produce. If the second
    // block wrote a time of its own, the check for 1000 below would fail.
    runTask(db().customStatement(QStringLiteral("UPDATE local_blocked_users SET blocked_at = 1000"), {},
                                 {LocalBlockedUsersTable::tableName}));
    runTask(blocks.block(QStringLiteral("u1"), QStringLiteral("alice_2")));
    const auto rows = runTask(db().localBlockedUsers.select());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].userId, QStringLiteral("u1"));
    EXPECT_EQ(rows[0].username, QStringLiteral("alice_2"));
    EXPECT_EQ(rows[0].blockedAt.toSecsSinceEpoch(), 1000);

    runTask(blocks.block(QStringLiteral("u2"), QStringLiteral("@BOB ")));
    EXPECT_EQ(runTask(db().localBlockedUsers.selectByKey(QStringLiteral("u2")))->username, QStringLiteral("bob"));

    // Nothing to unblock, or an empty id: no change, no failure.
    runTask(blocks.unblock(QStringLiteral("nobody")));
    // A blank id trims to nothing, for unblock as for block, so the count stays at two: u1 and u2.
    runTask(blocks.unblock(QStringLiteral("   ")));
    runTask(blocks.block(QStringLiteral(" "), QStringLiteral("x")));
    EXPECT_EQ(runTask(db().localBlockedUsers.select()).size(), 2u);
    runTask(blocks.unblock(QStringLiteral(" u1 ")));
    EXPECT_EQ(runTask(db().localBlockedUsers.select()).size(), 1u);
}

TEST_F(ChatList, PinnedFirstThenNewestAndBlockedChatsHiddenUntilUnblocked) {
    add(conversation(QStringLiteral("a"), QStringLiteral("dm"), t0 + 30, QStringLiteral("ua"), QStringLiteral("ann")));
    add(conversation(QStringLiteral("b"), QStringLiteral("dm"), t0 + 20, QStringLiteral("ub"), QStringLiteral("ben")));
    // Carries the same peer id as chat b on purpose, so the block below can tell a rule about the
    // peer from a rule about one-to-one chats.
    add(conversation(QStringLiteral("g"), QStringLiteral("group"), t0 + 10, QStringLiteral("ub"), std::nullopt,
                     QStringLiteral("Team")));
    auto list = openList();
    ASSERT_TRUE(shows(*list, {"a", "b", "g"}));

    // g has the oldest time of the three, so nothing but the pin can bring it to the top.
    runTask(scope->conversationPrefs().togglePin(QStringLiteral("g")));
    ASSERT_TRUE(shows(*list, {"g", "a", "b"}));
    EXPECT_EQ(list->pinnedCount(), 1);

    // A block hides the one-to-one chat only; the group with the same peer id stays.
    runTask(scope->blockedUsersController().block(QStringLiteral("ub"), QStringLiteral("ben")));
    ASSERT_TRUE(shows(*list, {"g", "a"}));
    add(message(QStringLiteral("m1"), QStringLiteral("b"), t0 + 40, QByteArray("while blocked")));
    // While hidden, b moves from t0 + 20 to t0 + 40, past a at t0 + 30. After the unblock it has
    // to appear above a with the message it received meanwhile, and still below the pinned g.
    touch(QStringLiteral("b"), t0 + 40);
    runTask(scope->blockedUsersController().unblock(QStringLiteral("ub")));
    ASSERT_TRUE(shows(*list, {"g", "b", "a"}));
    EXPECT_EQ(row(*list, QStringLiteral("b")).subtitle, QStringLiteral("while blocked"));
}

TEST_F(ChatList, RowsFallBackAndControlsOrExpiredMessagesAreNotPreviews) {
    // Has neither title nor peer, so its id serves as the title and its type as the subtitle. The
    // next row has a peer name, which fills both.
    add(conversation(QStringLiteral("dm-bare"), QStringLiteral("dm"), t0));
    add(conversation(QStringLiteral("dm-name"), QStringLiteral("dm"), t0, QStringLiteral("u"), QStringLiteral("zed")));
    add(conversation(QStringLiteral("ch"), QStringLiteral("channel"), t0, std::nullopt, std::nullopt,
                     QStringLiteral("News")));
    // Its own time is three days old while both its messages are recent, so a time label or an
    // unread mark taken from either message would show.
    add(conversation(QStringLiteral("ctl"), QStringLiteral("group"), t0 - 86400 * 3, std::nullopt, std::nullopt,
                     QStringLiteral("Quiet")));
    add(message(QStringLiteral("c1"), QStringLiteral("ctl"), t0,
                MessageActions::encodeUnsendControl(QStringLiteral("x"))));
    // Expired five seconds before kNow. It is the newest row of the chat, yet it may give neither
    // the preview nor the unread mark.
    add(message(QStringLiteral("c2"), QStringLiteral("ctl"), t0 + 1,
                DisappearingPayload::encodeText(QStringLiteral("gone"), kNow.toSecsSinceEpoch() - 5, std::nullopt)));
    auto list = openList();
    // Three of the four chats share the time t0, so the test waits for the number of rows and
    // looks them up by id instead of expecting an order.
    ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == 4; }));
    EXPECT_EQ(row(*list, QStringLiteral("dm-bare")).title, QStringLiteral("dm-bare"));
    EXPECT_EQ(row(*list, QStringLiteral("dm-bare")).subtitle, QStringLiteral("Direct message"));
    EXPECT_EQ(row(*list, QStringLiteral("dm-name")).title, QStringLiteral("zed"));
    EXPECT_EQ(row(*list, QStringLiteral("dm-name")).subtitle, QStringLiteral("@zed"));
    EXPECT_EQ(row(*list, QStringLiteral("ch")).subtitle, QStringLiteral("Channel"));
    const ChatListEntry& quiet = row(*list, QStringLiteral("ctl"));
    EXPECT_EQ(quiet.subtitle, QStringLiteral("Group"));
    EXPECT_FALSE(quiet.unread);
    // The time of updated_at, three days back, not of the control.
    EXPECT_EQ(quiet.timeLabel, relativeTime(QDateTime::fromSecsSinceEpoch(t0 - 86400 * 3, Qt::UTC), kNow));
}

TEST_F(ChatList, TheWindowHoldsTheTwelveNewestVisibleMessagesOfEachConversation) {
    add(conversation(QStringLiteral("a"), QStringLiteral("dm"), t0));
    add(conversation(QStringLiteral("b"), QStringLiteral("dm"), t0));
    // 30 visible messages in "a", two of each second; its three newest rows are hidden on this device.
    std::vector<qint64> rowsOfA;
    // With i / 2 as the offset, a28 and a29 both fall on t0 + 14, and a29 has the later row id.
    // The row ids are kept to compare them with what the source follows.
    for (int i = 0; i < 30; ++i)
        rowsOfA.push_back(runTask(db().localMessages.insert(
            message(QStringLiteral("a%1").arg(i), QStringLiteral("a"), t0 + i / 2, QByteArray("text ") + QByteArray::number(i)))));
    // At t0 + 100 these are newer than all the visible messages. If hidden rows counted, they
    // would take the preview or use up places in the window.
    for (int i = 0; i < 3; ++i) {
        LocalMessagesCompanion hidden = message(QStringLiteral("h%1").arg(i), QStringLiteral("a"), t0 + 100, QByteArray("hidden"));
        hidden.hiddenLocally = true;
        add(hidden);
    }
    // A row that could not be opened previews as such, whatever bytes it keeps.
    LocalMessagesCompanion failed = message(QStringLiteral("b0"), QStringLiteral("b"), t0, QByteArray("\xff\x01 sealed"));
    failed.decryptFailed = true;
    add(failed);
    add(conversation(QStringLiteral("z"), QStringLiteral("dm"), t0));
    std::vector<qint64> rowsOfZ;
    // Inserted first and oldest, with kWindow controls after it, so it is the thirteenth row from
    // the top and just misses a window of twelve.
    rowsOfZ.push_back(runTask(db().localMessages.insert(message(QStringLiteral("z-old"), QStringLiteral("z"), t0, QByteArray("old")))));
    for (int i = 0; i < ChatListSource::kWindow; ++i)
        rowsOfZ.push_back(runTask(db().localMessages.insert(message(QStringLiteral("z%1").arg(i), QStringLiteral("z"), t0 + 1 + i,
                                                                    MessageActions::encodeUnsendControl(QStringLiteral("x"))))));

    // Used without a controller, so that the windows can be looked at directly. Once start() has
    // finished they are all read.
    ChatListSource source(db());
    runTask(source.start());
    ASSERT_TRUE(source.loaded());
    // Of the window only what can be the preview is kept: nothing here expires, so the newest alone,
    // and only its row is followed (a change of an older one cannot make it the preview).
    ASSERT_NE(source.windowRows(QStringLiteral("a")), nullptr);
    EXPECT_EQ(*source.windowRows(QStringLiteral("a")), std::vector<qint64>{rowsOfA.back()});
    // Twelve controls above a message: it is outside the window, there is no preview, and every row
    // of the window is followed.
    const auto* z = source.window(QStringLiteral("z"));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(z->empty());
    // Sorted because the order of the followed rows is not what is tested. The expected ids rise
    // by themselves, having been inserted in turn, and begin() + 1 leaves out z-old.
    std::vector<qint64> zRows = *source.windowRows(QStringLiteral("z"));
    std::sort(zRows.begin(), zRows.end());
    EXPECT_EQ(zRows, std::vector<qint64>(rowsOfZ.begin() + 1, rowsOfZ.end()));
    const auto* a = source.window(QStringLiteral("a"));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->size(), 1u);
    // Two in the same second: the later row is the newest.
    EXPECT_EQ(newestVisible(*a, kNow)->messageId, QStringLiteral("a29"));
    EXPECT_EQ(newestVisible(*a, kNow)->snippet, QStringLiteral("text 29"));
    const auto* b = source.window(QStringLiteral("b"));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->size(), 1u);
    // The expected text is computed from an empty payload, so equality shows that the stored bytes
    // play no part in the snippet.
    EXPECT_EQ(b->front().snippet, messageBubbleText(QByteArray(), true, false));
}

// The window read walks each conversation's rows through the (conversation_id, created_at) index,
// newest first, and never scans or sorts the messages table.
TEST_F(ChatList, TheWindowReadIsDrivenByTheConversationTimeIndex) {
    add(conversation(QStringLiteral("a"), QStringLiteral("dm"), t0));
    add(message(QStringLiteral("m"), QStringLiteral("a"), t0, QByteArray("x")));
    // Gathers the statistics SQLite's planner uses. The plan is thus checked for a table known to
    // be tiny, where a scan looks cheapest and the index is most easily passed over.
    runTask(db().customStatement(QStringLiteral("ANALYZE"), {}));
    // The query has two forms: over all conversations, or over those in a JSON array of ids. The
    // array is bound before the window size, so the order of the parameters matters.
    for (bool some : {false, true}) {
        SqlParams params;
        if (some) params.push_back(QStringLiteral("[\"a\"]"));
        params.push_back(ChatListSource::kWindow);
        // EXPLAIN QUERY PLAN gives the steps SQLite would take, one per row with its text in
        // `detail`, without running the query. The expectations below match that wording, so they
        // also depend on how SQLite phrases its plans.
        const SqlResult plan =
            runTask(db().customSelect(QStringLiteral("EXPLAIN QUERY PLAN ") + ChatListSource::windowQuery(some), params));
        QStringList details;
        for (std::size_t i = 0; i < plan.size(); ++i)
            details << SqlCodec<QString>::decode(plan.row(i).value(QStringLiteral("detail")), QStringLiteral("detail"));
        const QString text = details.join(QLatin1Char('\n'));
        EXPECT_TRUE(text.contains(QStringLiteral("USING INDEX local_messages_conv_created_idx (conversation_id=?)")))
            << qPrintable(text);
        EXPECT_TRUE(text.contains(QStringLiteral("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"))) << qPrintable(text);
        // SQLite reports this step when it has to sort. Its absence shows that the newest-first
        // order comes from the index itself.
        EXPECT_FALSE(text.contains(QStringLiteral("TEMP B-TREE FOR ORDER BY"))) << qPrintable(text);
        // Tested step by step, because startsWith on the joined text would look at the first step
        // alone.
        for (const QString& d : details) EXPECT_FALSE(d.startsWith(QStringLiteral("SCAN m"))) << qPrintable(text);
    }
}

// Covers the unread mark from incoming to read to answered. All three messages have the time t0,
// so the preview can be right only if the tie is broken by the order of insertion.
TEST_F(ChatList, UnreadUntilTheNewestIncomingIsReadAndASameSecondBurstEndsOnItsLastRow) {
    add(conversation(QStringLiteral("a"), QStringLiteral("dm"), t0, QStringLiteral("ua"), QStringLiteral("ann")));
    // Three messages within one second: the last inserted is the newest.
    for (const char* id : {"m1", "m2", "m3"}) add(message(QString::fromLatin1(id), QStringLiteral("a"), t0, QByteArray(id)));
    auto list = openList();
    ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == 1; }));
    EXPECT_EQ(row(*list, QStringLiteral("a")).subtitle, QStringLiteral("m3"));
    EXPECT_TRUE(row(*list, QStringLiteral("a")).unread);
    // The mark names a message, and here it is the newest one, so nothing unread is left.
    runTask(scope->conversationPrefs().markRead(QStringLiteral("a"), QStringLiteral("m3")));
    ASSERT_TRUE(spinUntil([&] { return !row(*list, QStringLiteral("a")).unread; }));
    // An own message as the newest never shows unread.
    add(message(QStringLiteral("m4"), QStringLiteral("a"), t0 + 5, QByteArray("mine"), true));
    // Waits for the new preview first. The row was already read before m4, so checking `unread` at
    // once could pass on the old state.
    ASSERT_TRUE(spinUntil([&] { return row(*list, QStringLiteral("a")).subtitle == QStringLiteral("mine"); }));
    EXPECT_FALSE(row(*list, QStringLiteral("a")).unread);
}

// The safety-number line is this device's own note: never a preview, never unread.
TEST_F(ChatList, TheSafetyNumberLineIsNeitherAPreviewNorUnread) {
    add(conversation(QStringLiteral("s"), QStringLiteral("dm"), t0, QStringLiteral("us"), QStringLiteral("sam")));
    add(message(QStringLiteral("s1"), QStringLiteral("s"), t0, QByteArray("seen")));
    add(message(QStringLiteral("s2"), QStringLiteral("s"), t0 + 5, LocalNotice::encodeSafetyNumberChanged()));
    // s1 is read, but s2 is newer. If the notice counted as a message, the newest would not be the
    // one marked and the row would show unread.
    runTask(scope->conversationPrefs().markRead(QStringLiteral("s"), QStringLiteral("s1")));
    auto list = openList();
    ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return row(*list, QStringLiteral("s")).subtitle == QStringLiteral("seen"); }));
    EXPECT_FALSE(row(*list, QStringLiteral("s")).unread);
}

TEST_F(ChatList, QueryMatchesTitleContactLabelAndSnippet) {
    add(conversation(QStringLiteral("a"), QStringLiteral("dm"), t0 + 3, QStringLiteral("ua"), QStringLiteral("ann")));
    add(conversation(QStringLiteral("b"), QStringLiteral("dm"), t0 + 2, QStringLiteral("ub"), QStringLiteral("ben")));
    add(conversation(QStringLiteral("g"), QStringLiteral("group"), t0 + 1, std::nullopt, std::nullopt,
                     QStringLiteral("Climbing")));
    add(message(QStringLiteral("m1"), QStringLiteral("b"), t0, QByteArray("See you at the Crag")));
    auto list = openList();
    // Gives a label to ua alone. It replaces the title "ann", yet the query "ann" below must still
    // find the chat by its user name.
    list->setContactLabels([](const QString& userId) -> std::optional<QString> {
        if (userId == QLatin1String("ua")) return QStringLiteral("Sister");
        return std::nullopt;
    });
    ASSERT_TRUE(shows(*list, {"a", "b", "g"}));
    EXPECT_EQ(row(*list, QStringLiteral("a")).title, QStringLiteral("Sister"));
    // The queries run one after another on the same list, so each also tests the change from the
    // filter before it. "SIS" and "crag" differ in case from what they match, and a query of
    // blanks counts as no filter.
    const std::vector<std::pair<QString, QStringList>> cases = {
        {"SIS", {"a"}}, {"ann", {"a"}}, {"crag", {"b"}}, {"climb", {"g"}}, {"  ", {"a", "b", "g"}}, {"zzz", {}}};
    for (const auto& [query, ids] : cases) {
        list->setQuery(query);
        EXPECT_TRUE(shows(*list, ids)) << query.toStdString();
    }
}

TEST_F(ChatList, OneIncomingMessageChangesOneRowWithoutAReset) {
    // Ids are padded to two digits, c00 to c19, with times rising by a second, so c00 is the
    // oldest and sits last.
    for (int i = 0; i < 20; ++i)
        add(conversation(QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("dm"), t0 + i,
                         QStringLiteral("u%1").arg(i), QStringLiteral("user%1").arg(i)));
    auto list = openList();
    ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == 20; }));
    ChatListModel* model = list->model();
    // The spies are set up after the twenty rows have arrived, so their insertion is not counted.
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy moves(model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);

    // The oldest chat gets a message and becomes the newest: one move, one changed row.
    // The message and the conversation's new time in one write, as the incoming chain stores them.
    LocalConversationsCompanion touched;
    touched.updatedAt = QDateTime::fromSecsSinceEpoch(t0 + 100, Qt::UTC);
    std::function<void(Transaction&)> store = [&](Transaction& tx) {
        db().localMessages.insert(tx, message(QStringLiteral("new"), QStringLiteral("c00"), t0 + 100, QByteArray("hello")));
        db().localConversations.update(tx, LocalConversationsTable::id.eq(QStringLiteral("c00")), touched);
    };
    // Both rows commit together. Two separate writes could reach the list one by one and show a
    // state in between, such as the new preview in the old place.
    runTask(db().transaction(store));
    ASSERT_TRUE(spinUntil([&] { return model->entries().front().id == QLatin1String("c00") &&
                                       model->entries().front().subtitle == QLatin1String("hello"); }));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(moves.count(), 1);
    // dataChanged carries the first index, the last index and the roles. Both indexes must be row
    // 0, where c00 now stands, and the title, which did not change, must not be among the roles.
    for (const auto& change : changes) {
        EXPECT_EQ(change.at(0).toModelIndex().row(), 0);
        EXPECT_EQ(change.at(1).toModelIndex().row(), 0);
        const auto roles = change.at(2).value<QList<int>>();
        EXPECT_FALSE(roles.contains(ChatListModel::TitleRole));
    }
}

// A window keeps the messages that can still become its preview: expiring ones newer than the
// newest lasting one; the preview follows the clock among them.
TEST_F(ChatList, TheWindowKeepsOnlyMessagesThatCanBeItsPreview) {
    add(conversation(QStringLiteral("a"), QStringLiteral("dm"), t0));
    // One minute after kNow: the brief message is alive at kNow and gone at kNow + 120 s, the two
    // moments asked for below.
    const qint64 soon = kNow.toSecsSinceEpoch() + 60;
    add(message(QStringLiteral("old"), QStringLiteral("a"), t0, QByteArray("old")));
    add(message(QStringLiteral("lasting"), QStringLiteral("a"), t0 + 1, QByteArray("lasting")));
    add(message(QStringLiteral("brief"), QStringLiteral("a"), t0 + 2,
                DisappearingPayload::encodeText(QStringLiteral("brief"), soon, std::nullopt)));
    add(message(QStringLiteral("ctl"), QStringLiteral("a"), t0 + 3, MessageActions::encodeUnsendControl(QStringLiteral("x"))));
    ChatListSource source(db());
    runTask(source.start());
    // The newest is a control, so the whole window was read; what can be the preview is followed.
    ASSERT_EQ(source.windowRows(QStringLiteral("a"))->size(), 2u);
    QStringList kept;
    for (const auto& m : *source.window(QStringLiteral("a"))) kept << m.id;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (QStringList{"brief", "lasting"}));
    EXPECT_EQ(newestVisible(*source.window(QStringLiteral("a")), kNow)->messageId, QStringLiteral("brief"));
    // The time is an argument, so the same window gives the next preview after an expiry without
    // another read of the database.
    EXPECT_EQ(newestVisible(*source.window(QStringLiteral("a")), kNow.addSecs(120))->messageId, QStringLiteral("lasting"));
}

// A row that goes from a window moves the preview when it was the preview, or when the window had
// no lasting message and an older row comes in.
TEST_F(ChatList, ThePreviewFollowsRowsGoneFromItsWindow) {
    add(conversation(QStringLiteral("a"), QStringLiteral("dm"), t0 + 2));
    add(conversation(QStringLiteral("z"), QStringLiteral("dm"), t0 + 1));
    add(message(QStringLiteral("a1"), QStringLiteral("a"), t0, QByteArray("first")));
    add(message(QStringLiteral("a2"), QStringLiteral("a"), t0 + 1, QByteArray("second")));
    // The same layout as in the window test: twelve controls cover the whole window and hide this
    // older message.
    add(message(QStringLiteral("z-old"), QStringLiteral("z"), t0, QByteArray("old")));
    for (int i = 0; i < ChatListSource::kWindow; ++i)
        add(message(QStringLiteral("z%1").arg(i), QStringLiteral("z"), t0 + 1 + i,
                    MessageActions::encodeUnsendControl(QStringLiteral("x"))));
    auto list = openList();
    ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == 2; }));
    EXPECT_EQ(row(*list, QStringLiteral("a")).subtitle, QStringLiteral("second"));
    EXPECT_EQ(row(*list, QStringLiteral("z")).subtitle, QStringLiteral("Direct message"));
    // The window held a2 alone, so a1 was not in memory; the list has to read the window again to
    // show "first".
    runTask(db().localMessages.deleteWhere(LocalMessagesTable::id.eq(QStringLiteral("a2"))));
    EXPECT_TRUE(spinUntil([&] { return row(*list, QStringLiteral("a")).subtitle == QLatin1String("first"); }));
    // z5 is one of the twelve controls. With eleven left, z-old becomes the twelfth row, enters
    // the window and gives the preview.
    runTask(db().localMessages.deleteWhere(LocalMessagesTable::id.eq(QStringLiteral("z5"))));
    EXPECT_TRUE(spinUntil([&] { return row(*list, QStringLiteral("z")).subtitle == QLatin1String("old"); }));
    // The last message gone, the row falls back.
    runTask(db().localMessages.deleteWhere(LocalMessagesTable::id.eq(QStringLiteral("a1"))));
    EXPECT_TRUE(spinUntil([&] { return row(*list, QStringLiteral("a")).subtitle == QLatin1String("Direct message"); }));
}

// A new arrangement reaches the view in runs: one removal per run of rows gone, one insertion per
// run of new rows, one move per row that changed place, and the final rows are the arrangement.
TEST(ChatListModelSignals, ArrangementsArriveAsRunsAndSingleMoves) {
    // Each letter of `from` and `to` is the id of one chat. The numbers count signals, not rows: a
    // run of several neighbouring rows is one signal.
    struct Case {
        const char* name;
        QString from;
        QString to;
        int removals;
        int insertions;
        int moves;
    };
    // Keeping c, f and i of ten removes the runs ab, de, gh and j, hence 4. Reversing five rows
    // takes 4 moves, as one row can stay. From abcdefgh to xhbydfa, c, e and g go as three runs, x
    // and y come as two, and b, d and f stay in order while h and a move.
    const std::vector<Case> cases = {
        {"a filter keeps three of ten", "abcdefghij", "cfi", 4, 0, 0},
        {"clearing the filter", "cfi", "abcdefghij", 0, 4, 0},
        {"the oldest becomes the newest", "abcdefghij", "jabcdefghi", 0, 0, 1},
        {"the newest goes to the end", "abcdefghij", "bcdefghija", 0, 0, 1},
        {"two swap places far apart", "abcdefghij", "ajcdefghib", 0, 0, 2},
        {"reversed", "abcde", "edcba", 0, 0, 4},
        {"moves among removals and insertions", "abcdefgh", "xhbydfa", 3, 2, 2},
        {"one gone, one new, one moved up", "abcdef", "eabxdf", 1, 1, 1},
        {"unchanged", "abcdef", "abcdef", 0, 0, 0},
        {"everything replaced", "abc", "xyz", 1, 1, 0},
        {"emptied", "abc", "", 1, 0, 0},
    };
    // The title depends on the id alone, so a chat has the same content in both arrangements and
    // just its place can differ.
    auto entries = [](const QString& ids) {
        std::vector<ChatListEntry> out;
        for (QChar c : ids) {
            ChatListEntry e;
            e.id = QString(c);
            e.title = QStringLiteral("Chat ") + c;
            out.push_back(e);
        }
        return out;
    };
    for (const Case& c : cases) {
        ChatListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // The starting rows are applied before the spies exist, so their insertion stays out of
        // the counts, while the tester already checks it.
        model.apply(entries(c.from));
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy insertions(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.apply(entries(c.to));
        // Reads the rows back through index() and data(), as a view would, so the check covers
        // what is shown.
        QString now;
        for (int row = 0; row < model.rowCount(); ++row)
            now += model.data(model.index(row), ChatListModel::IdRole).toString();
        EXPECT_EQ(now, c.to) << c.name;
        EXPECT_EQ(removals.count(), c.removals) << c.name;
        EXPECT_EQ(insertions.count(), c.insertions) << c.name;
        EXPECT_EQ(moves.count(), c.moves) << c.name;
        EXPECT_EQ(resets.count(), 0) << c.name;
    }
}

// Each write must report the ids of the rows it touched, under the name of their table, since
// those who follow single rows depend on it.
TEST(AppDatabaseRows, EveryWriteNamesItsRowsEvenWhenATableIsEmptied) {
    test::TempAppData folder;
    AppDatabase db(folder.file(QStringLiteral("rows.db")));
    QList<QHash<QString, QSet<qint64>>> seen;
    QObject::connect(&db, &AppDatabase::rowsUpdated, [&](const auto& rows) { seen << rows; });
    const qint64 first = runTask(db.localConversations.insert(conversation(QStringLiteral("a"), QStringLiteral("dm"), 1)));
    const qint64 second = runTask(db.localConversations.insert(conversation(QStringLiteral("b"), QStringLiteral("dm"), 1)));
    // SQLite can empty a table without visiting its rows, and then calls no update hook for them.
    // Both ids are still expected in the third report.
    runTask(db.localConversations.deleteAll());
    // Three writes, three reports. They may arrive after the write has returned, so the test spins
    // before it looks into `seen`.
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 3; }));
    const QString table = QStringLiteral("local_conversations");
    EXPECT_EQ(seen[0].value(table), QSet<qint64>{first});
    EXPECT_EQ(seen[1].value(table), QSet<qint64>{second});
    EXPECT_EQ(seen[2].value(table), (QSet<qint64>{first, second}));
    EXPECT_TRUE(runTask(db.localConversations.select()).empty());
}

TEST(NewGroupDraftTest, MembersAreNormalisedOnceAndSubmitNamesWhatIsMissing) {
    NewGroupDraft draft(false);
    EXPECT_TRUE(draft.addMember(QStringLiteral(" @Ann_1 ")));
    // The first three become ann_1 again and are refused as duplicates; a lone @ and blanks become
    // empty and are refused as no name at all.
    for (const char* same : {"ann_1", "@ANN_1", "  ann_1", "@", "   "}) EXPECT_FALSE(draft.addMember(QString::fromLatin1(same))) << same;
    EXPECT_TRUE(draft.addMember(QStringLiteral("bo")));
    EXPECT_EQ(draft.members(), (QStringList{"ann_1", "bo"}));

    // There are two members, so the title is what is missing: blanks trim to nothing. The result
    // is empty and the reason stays in errorText until the draft is changed.
    EXPECT_FALSE(draft.submit(QStringLiteral("   ")));
    EXPECT_EQ(draft.errorText(), QStringLiteral("Title required"));
    // Adding a member clears the error.
    EXPECT_TRUE(draft.addMember(QStringLiteral("cy")));
    EXPECT_TRUE(draft.errorText().isEmpty());
    const auto result = draft.submit(QStringLiteral("  Climbing  "));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->title, QStringLiteral("Climbing"));
    EXPECT_EQ(result->members, (QStringList{"ann_1", "bo", "cy"}));

    // Here the title is fine and the members are missing, the other way for submit to fail. The
    // flag makes this draft a channel, as its note shows.
    NewGroupDraft empty(true);
    EXPECT_FALSE(empty.submit(QStringLiteral("News")));
    EXPECT_EQ(empty.errorText(), QStringLiteral("Add at least one other member"));
    EXPECT_EQ(empty.note(), QStringLiteral("Channels are end-to-end encrypted. Only admins can post."));
}

TEST(ChatPaths, ConversationIdsFromPeersArePercentEncodedAndComeBackDecoded) {
    // Each id holds characters that mean something in a path: the slash parts segments, ? and #
    // would end the path, and a bare % would look like the start of an escape. The last one covers
    // letters outside ASCII.
    for (const QString& id : {QStringLiteral("c-1"), QStringLiteral("nearby:u a:u/b"), QStringLiteral("x?y#z%"),
                             QStringLiteral("ünï")}) {
        const QString path = ChatListController::conversationPath(id);
        // Skips the seven characters before the id and looks for a slash in the rest, where one
        // left unescaped would cut the id in two.
        EXPECT_FALSE(path.mid(7).contains(QLatin1Char('/'))) << path.toStdString();
        EXPECT_EQ(ViewingConversation::conversationIdFromPath(path), id) << path.toStdString();
    }
}

}  // namespace
}  // namespace velmor
