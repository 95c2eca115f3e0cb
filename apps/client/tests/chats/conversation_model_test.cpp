/*
 * Drives the chat screen's models and controllers against a real database in a temporary folder,
 * with a hand-moved clock in place of the system time. A test stores message rows straight into
 * the tables, lets the model or controller pick the change up from there, then checks rows, roles,
 * signals or preferences. Reads that follow a write are asynchronous, so tests spin the event loop
 * until the expected state shows, while timers tied to the manual clock have fired by the time an
 * advance returns. The fixture holds the database scope, the clock and the helpers; the tests
 * cover layout, the unread divider, expiry, menus, selection, stickers and the peer's name.
 */
#include "data/local/app_database.h"
#include "features/chats/conversation_controller.h"
#include "features/chats/conversation_model.h"
#include "conversations/contacts_store.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "features/chats/message_actions_controller.h"
#include "features/chats/composer_controller.h"
#include "conversations/sticker_catalog.h"
#include "conversations/sticker_packs.h"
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

// 2026-12-26 23:50 UTC: close to a day's end for the midnight case.
const qint64 kBase = QDateTime(QDate(2026, 12, 26), QTime(23, 50), Qt::UTC).toSecsSinceEpoch();

// GoogleTest builds a new fixture for each test, so the folder, secrets, clock and database start
// afresh. The foreground flag and the route path of ViewingConversation are set through static
// calls and would outlive a test, which is why TearDown puts them back.
class ConversationScreen : public ::testing::Test {
protected:
    // Declaration order matters: members are destroyed in reverse, so the scope goes before the
    // folder its data lies in and the secret store it was given a bare pointer to.
    test::TempAppData folder;
    test::MemorySecretStore secrets;
    // Starts one hour after kBase, at 00:50 on the next day, and on a whole second. Tests that
    // name ages relative to nowSecs() can therefore hit a limit to the exact millisecond.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(QDateTime::fromSecsSinceEpoch(kBase + 3600, Qt::UTC));
    std::unique_ptr<ProviderScope> scope;

    // Builds the scope and stores the three conversations the tests share: "c" and "other" are
    // direct, "ch" is a channel. The API base points at the loopback interface, so requests built
    // on it stay on this machine.
    void SetUp() override {
        ProviderScopeConfig config;
        config.appDataFolder = folder.path();
        config.secrets = &secrets;
        config.clock = clock;
        config.apiBase = QStringLiteral("https://127.0.0.1:9");
        scope = std::make_unique<ProviderScope>(config);
        conversation(QStringLiteral("c"), QStringLiteral("dm"));
        conversation(QStringLiteral("other"), QStringLiteral("dm"));
        conversation(QStringLiteral("ch"), QStringLiteral("channel"));
    }
    // The order counts: pending work is given time, the shared viewing state is cleared, and the
    // scope is disposed of while its members still live. The predicate that returns false makes
    // the spin last its full 300 ms.
    void TearDown() override {
        // Screen steps still finishing (thread sync, sweeps) end before the scope goes.
        spinUntil([] { return false; }, std::chrono::milliseconds(300));
        ViewingConversation::setForeground(false);
        ViewingConversation::setRoutePath({});
        runTask(scope->dispose());
    }
    AppDatabase& db() { return scope->database(); }
    // Stores a conversation row directly, with no controller involved. The peer id is "peer" for
    // every row made here, and the contact test relies on that to tie a saved contact to "c".
    void conversation(const QString& id, const QString& type) {
        LocalConversationsCompanion c;
        c.id = id;
        c.type = type;
        c.peerUserId = QStringLiteral("peer");
        c.transportHint = QStringLiteral("cloud");
        c.updatedAt = QDateTime::fromSecsSinceEpoch(kBase, Qt::UTC);
        runTask(db().localConversations.insert(std::move(c)));
    }
    // Stores one message at a time given in epoch seconds. With no payload the id itself becomes
    // the text, so a test can compare shown or copied text with the id. An empty payload counts as
    // none given, so a row with empty content can't be made through this helper.
    void add(const QString& id, qint64 at, bool outgoing = false, const QString& in = QStringLiteral("c"),
             QByteArray payload = {}) {
        auto m = LocalMessagesCompanion::insert(id, in, QStringLiteral("d"), payload.isEmpty() ? id.toUtf8() : payload,
                                                QDateTime::fromSecsSinceEpoch(at, Qt::UTC));
        m.isOutgoing = outgoing;
        runTask(db().localMessages.insert(std::move(m)));
    }
    // Returns a model whose first read is done, so its row count can be asserted at once; rows
    // added later need a spin. The time zone, time and channel flag are set before start() so that
    // the first layout already uses them.
    std::unique_ptr<ConversationMessagesModel> model(const QString& id = QStringLiteral("c"), bool channel = false) {
        auto m = std::make_unique<ConversationMessagesModel>(db(), id);
        // The tester checks the model's signals and indexes as rows change and aborts the run on a
        // violation. It is a child of the model, so it lives exactly as long as the model does.
        new QAbstractItemModelTester(m.get(), QAbstractItemModelTester::FailureReportingMode::Fatal, m.get());
        m->setTimeZone(QTimeZone::utc());
        m->setNow(clock->now());
        m->setChannel(channel);
        runTask(m->start());
        return m;
    }
    // Reads a role as text. A role with no value comes out as an empty string, which is how the
    // tests express "no divider" and "no day chip".
    static QString at(ConversationMessagesModel& m, int row, ConversationMessagesModel::Role role) {
        return m.data(m.index(row), role).toString();
    }
    static bool flag(ConversationMessagesModel& m, int row, ConversationMessagesModel::Role role) {
        return m.data(m.index(row), role).toBool();
    }
};

// Pins each limit of a run by itself. Two messages 119 s apart join and two 120 s apart do not, so
// the gap must be under two minutes; then side, calendar day and channel each break a run that
// time alone would allow.
TEST_F(ConversationScreen, RunsJoinWithinTwoMinutesOnOneSideAndOneDayAndNeverInChannels) {
    using R = ConversationMessagesModel::Role;
    add(QStringLiteral("a"), kBase, true);
    add(QStringLiteral("b"), kBase + 119, true);        // same run as a
    add(QStringLiteral("c1"), kBase + 239, true);       // 120 s after b: a new run
    add(QStringLiteral("d"), kBase + 240, false);       // other side
    // 340 s after d, so e stands apart from it too. What matters is its distance to f: 30 s on the
    // same side, with midnight as the one thing between them.
    add(QStringLiteral("e"), kBase + 580, false);       // 23:59:40
    add(QStringLiteral("f"), kBase + 610, false);       // 00:00:10 next day
    auto m = model();
    ASSERT_EQ(m->rowCount(), 6);
    // Row 0 is the newest.
    const QStringList order = {"f", "e", "d", "c1", "b", "a"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(at(*m, i, R::IdRole), order[i]);
    // "Next" and "previous" follow time, not row numbers. Since the newest row is 0, the next
    // message after row 5 is row 4, and both ends of a join must agree: a joins its next, b joins
    // its previous.
    EXPECT_TRUE(flag(*m, 5, R::JoinsNextRole));       // a → b
    EXPECT_TRUE(flag(*m, 4, R::JoinsPreviousRole));   // b ← a
    EXPECT_FALSE(flag(*m, 4, R::JoinsNextRole));      // b ↛ c1 (120 s)
    EXPECT_FALSE(flag(*m, 2, R::JoinsPreviousRole));  // d: other side
    EXPECT_FALSE(flag(*m, 1, R::JoinsNextRole));      // e ↛ f: another day
    EXPECT_FALSE(at(*m, 0, R::DayChipRole).isEmpty());  // f starts a day
    EXPECT_FALSE(at(*m, 5, R::DayChipRole).isEmpty());  // the oldest has its chip
    EXPECT_TRUE(at(*m, 4, R::DayChipRole).isEmpty());

    // Two outgoing messages 10 s apart would form a run in a direct chat, so the channel flag
    // alone has to keep them separate.
    add(QStringLiteral("x"), kBase, true, QStringLiteral("ch"));
    add(QStringLiteral("y"), kBase + 10, true, QStringLiteral("ch"));
    auto channel = model(QStringLiteral("ch"), true);
    ASSERT_EQ(channel->rowCount(), 2);
    EXPECT_FALSE(flag(*channel, 0, R::JoinsPreviousRole));
    EXPECT_FALSE(flag(*channel, 1, R::JoinsNextRole));
}

// The divider stands on the oldest unread incoming message, and its count runs from there to the
// newest. No anchor, an anchor that is not in the list, and an anchor on the newest message all
// give no divider.
TEST_F(ConversationScreen, TheDividerCountsFromTheReadAnchorToTheNewest) {
    using R = ConversationMessagesModel::Role;
    // With six messages, m1 is row 5 and m6 is row 0, so message n sits at row 6 - n. Anchor m2
    // therefore puts the divider on m3 at row 3, over m3 to m6: "4 new". A count of one drops the
    // number and reads "New messages".
    for (int i = 1; i <= 6; ++i) add(QStringLiteral("m%1").arg(i), kBase + i * 300);
    auto m = model();
    struct Case {
        std::optional<QString> anchor;
        int dividerRow;  // -1: none
        QString label;
    };
    const std::vector<Case> cases = {
        {std::nullopt, -1, {}},
        {QStringLiteral("m6"), -1, {}},  // the newest: no divider
        {QStringLiteral("gone"), -1, {}},
        {QStringLiteral("m2"), 3, QStringLiteral("4 new")},  // above m3
        {QStringLiteral("m5"), 0, QStringLiteral("New messages")},
    };
    // One model goes through all the anchors in turn and every row is checked each time, so a
    // label left behind by the previous anchor would also fail.
    for (const auto& c : cases) {
        m->setReadAnchor(c.anchor);
        for (int row = 0; row < m->rowCount(); ++row)
            EXPECT_EQ(at(*m, row, R::DividerRole), row == c.dividerRow ? c.label : QString())
                << c.anchor.value_or(QStringLiteral("-")).toStdString() << " row " << row;
    }
    // Arrivals while the screen stays count in the divider: the anchor does not move.
    m->setReadAnchor(QStringLiteral("m5"));
    add(QStringLiteral("m7"), kBase + 7 * 300);
    ASSERT_TRUE(spinUntil([&] { return m->rowCount() == 7; }));
    // m7 took row 0 and pushed m6 to row 1. The divider stays on m6, now counting m6 and m7.
    EXPECT_EQ(at(*m, 1, R::DividerRole), QStringLiteral("2 new"));

    // One's own messages never open the divider and are not counted in it.
    add(QStringLiteral("mine1"), kBase + 8 * 300, true);
    ASSERT_TRUE(spinUntil([&] { return m->rowCount() == 8; }));
    EXPECT_EQ(at(*m, 0, R::DividerRole), QString());
    // The outgoing message moved m6 down to row 2 and left the count at 2.
    EXPECT_EQ(at(*m, 2, R::DividerRole), QStringLiteral("2 new"));
    m->setReadAnchor(QStringLiteral("m7"));
    EXPECT_EQ(at(*m, 0, R::DividerRole), QString()) << "a reply of one's own after the anchor is not new";
    for (int row = 0; row < m->rowCount(); ++row) EXPECT_EQ(at(*m, row, R::DividerRole), QString()) << row;
    add(QStringLiteral("mine2"), kBase + 9 * 300, true);
    // After anchor m7 come mine1, mine2 and m8. The divider skips the two outgoing ones and lands
    // on m8 at row 0, with a count of one and so no number.
    add(QStringLiteral("m8"), kBase + 10 * 300);
    ASSERT_TRUE(spinUntil([&] { return m->rowCount() == 10; }));
    EXPECT_EQ(at(*m, 0, R::DividerRole), QStringLiteral("New messages"));
    for (int row = 1; row < m->rowCount(); ++row) EXPECT_EQ(at(*m, row, R::DividerRole), QString()) << row;
    // Nor does a line this device wrote itself.
    m->setReadAnchor(QStringLiteral("m8"));
    // The notice is stored as not outgoing, so the outgoing flag can't be what keeps it from
    // opening a divider; it has to be recognised as a notice.
    add(QStringLiteral("local:n1"), kBase + 11 * 300, false, QStringLiteral("c"), LocalNotice::encodeSafetyNumberChanged());
    ASSERT_TRUE(spinUntil([&] { return m->rowCount() == 11; }));
    for (int row = 0; row < m->rowCount(); ++row) EXPECT_EQ(at(*m, row, R::DividerRole), QString()) << row;
}

// Checks which signals the model emits, since a view loses its scroll position and its delegates
// on a reset. A write to another conversation must cause none of the counted signals, and a write
// to this one must touch its own row.
TEST_F(ConversationScreen, WritesElsewhereLeaveTheModelAloneAndOwnChangesMoveOnlyTheirRows) {
    add(QStringLiteral("m1"), kBase);
    add(QStringLiteral("m2"), kBase + 600);
    auto m = model();
    QSignalSpy resets(m.get(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(m.get(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(m.get(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(m.get(), &QAbstractItemModel::dataChanged);
    QSignalSpy stored(m.get(), &ConversationMessagesModel::rowsChanged);
    add(QStringLiteral("o1"), kBase + 700, false, QStringLiteral("other"));
    // Nothing is expected to happen, so there is no state to wait for. The spin runs its full 100
    // ms to give a wrong signal time to arrive before the counts are read.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(stored.count() + inserts.count() + changes.count(), 0);

    add(QStringLiteral("m3"), kBase + 700);
    ASSERT_TRUE(spinUntil([&] { return m->rowCount() == 3; }));
    EXPECT_EQ(inserts.count(), 1);
    // The arguments of rowsInserted are parent, first and last; the newest message enters at row
    // 0.
    EXPECT_EQ(inserts.front().at(1).toInt(), 0);

    // Hiding a message takes its row out; nothing is reset.
    LocalMessagesCompanion hide;
    hide.hiddenLocally = true;
    runTask(db().localMessages.update(LocalMessagesTable::id.eq(QStringLiteral("m2")), hide));
    ASSERT_TRUE(spinUntil([&] { return m->rowCount() == 2; }));
    EXPECT_EQ(removes.count(), 1);
    EXPECT_EQ(resets.count(), 0);
}

// A write's rows are read by their rowids, never by a walk of the conversation's index range (the
// database keeps no statistics, so this is the plan it runs).
TEST_F(ConversationScreen, TheReadOfAWritesRowsLooksThemUpByRowid) {
    for (int i = 0; i < 50; ++i) add(QStringLiteral("m%1").arg(i), kBase + i);
    // EXPLAIN QUERY PLAN returns SQLite's chosen plan as rows of text without running the query
    // itself. The query comes from the model, so the test follows any change made there. The two
    // parameters are a list holding one rowid and the conversation's id.
    const SqlResult plan = runTask(db().customSelect(QStringLiteral("EXPLAIN QUERY PLAN ") +
                                                         ConversationMessagesModel::rowsQuery(true),
                                                     {QStringLiteral("[1]"), QStringLiteral("c")}));
    QStringList details;
    for (std::size_t i = 0; i < plan.size(); ++i)
        details << SqlCodec<QString>::decode(plan.row(i).value(QStringLiteral("detail")), QStringLiteral("detail"));
    const QString text = details.join(QLatin1Char('\n'));
    // These strings match SQLite's wording and the query's table alias m, so renaming the alias or
    // the index means updating them here. Without the two negative checks, a plan that looks rows
    // up by rowid in one step and scans in another would still pass.
    EXPECT_TRUE(text.contains(QStringLiteral("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"))) << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("local_messages_conv_created_idx"))) << qPrintable(text);
    EXPECT_FALSE(text.contains(QStringLiteral("SCAN m"))) << qPrintable(text);
}

// A new message, an edit and a removal in a long thread lay out only the rows around them, and the
// rows end as a full read would show them.
TEST_F(ConversationScreen, AChangeLaysOutOnlyTheRowsAroundIt) {
    using R = ConversationMessagesModel::Role;
    // One message a minute from 23:50 the day before kBase, every third one outgoing. The thread
    // so holds sides that alternate, runs of two incoming messages, and a day change at m10, which
    // falls on midnight.
    for (int i = 0; i < 300; ++i) add(QStringLiteral("m%1").arg(i), kBase - 86400 + i * 60, i % 3 == 0);
    auto m = model();
    m->setReadAnchor(QStringLiteral("m298"));
    // Returns how many rows were laid out between making the change and seeing it in the model.
    // The limit of 6 leaves room for the changed row and its neighbours, yet is far below the 300
    // rows a full layout would cost.
    auto cost = [&](const std::function<void()>& change, const std::function<bool()>& done) {
        const qint64 before = m->laidOut();
        change();
        EXPECT_TRUE(spinUntil(done));
        return m->laidOut() - before;
    };
    EXPECT_LE(cost([&] { add(QStringLiteral("new"), kBase + 10); }, [&] { return m->rowCount() == 301; }), 6);
    // m298 is the anchor, so m299 and the new message are unread and the divider sits on m299 at
    // row 1.
    EXPECT_EQ(at(*m, 1, R::DividerRole), QStringLiteral("2 new"));
    LocalMessagesCompanion edit;
    // An edit leaves the row count as it was, so its wait looks at the shown text instead.
    edit.payload = QByteArray("edited text");
    EXPECT_LE(cost([&] { runTask(db().localMessages.update(LocalMessagesTable::id.eq(QStringLiteral("m150")), edit)); },
                   [&] { return at(*m, m->rowOf(QStringLiteral("m150")), R::TextRole) == QLatin1String("edited text"); }),
              6);
    LocalMessagesCompanion hide;
    hide.hiddenLocally = true;
    // m100 and m101 are both incoming and a minute apart, so they form a run. With m100 gone, m101
    // stands next to the outgoing m99 and its join has to be worked out again.
    EXPECT_LE(cost([&] { runTask(db().localMessages.update(LocalMessagesTable::id.eq(QStringLiteral("m100")), hide)); },
                   [&] { return m->rowCount() == 300; }),
              6);
    // The same rows, laid out, as a fresh read of the conversation.
    auto fresh = model();
    // The divider depends on the anchor, so both models need the same one before their layouts can
    // be compared.
    fresh->setReadAnchor(QStringLiteral("m298"));
    ASSERT_EQ(fresh->rowCount(), m->rowCount());
    for (int row = 0; row < m->rowCount(); ++row) {
        EXPECT_EQ(at(*m, row, R::IdRole), at(*fresh, row, R::IdRole)) << row;
        EXPECT_EQ(m->layoutAt(row), fresh->layoutAt(row)) << row;
        EXPECT_EQ(at(*m, row, R::TextRole), at(*fresh, row, R::TextRole)) << row;
    }
}

// Follows a disappearing message through both of its ends: first out of the drawn rows, then out
// of the table. A control row is stored like a message but must take up no row on the screen.
TEST_F(ConversationScreen, ControlsAndExpiredMessagesAreNotDrawnAndTheSweepTakesThemAway) {
    add(QStringLiteral("keep"), kBase);
    // The control is written straight to the table, so nothing acts on it: "keep" stays and is one
    // of the two rows drawn, "soon" being the other.
    add(QStringLiteral("ctl"), kBase + 1, false, QStringLiteral("c"),
        MessageActions::encodeUnsendControl(QStringLiteral("keep")));
    add(QStringLiteral("soon"), kBase + 2, false, QStringLiteral("c"),
        DisappearingPayload::encodeText(QStringLiteral("soon"), clock->nowSecs() + 15, std::nullopt));
    // A message is marked read while the program is in front and the route shows this
    // conversation, so both are set before the controller is made.
    ViewingConversation::setForeground(true);
    ViewingConversation::setRoutePath(QStringLiteral("/chats/c"));
    ConversationController screen(*scope, QStringLiteral("c"));
    ASSERT_TRUE(spinUntil([&] { return screen.messages() && screen.messages()->rowCount() == 2; }));
    // The newest drawn message is read.
    ASSERT_TRUE(spinUntil([&] { return scope->conversationPrefs().state().lastRead.value("c") == "soon"; }));

    clock->advance(std::chrono::seconds(20));  // "soon" has expired when the 20 s sweep runs
    ASSERT_TRUE(spinUntil([&] { return screen.messages()->rowCount() == 1; }));
    // A separate wait, because leaving the list and being deleted from the database are two steps.
    // The lookup gives an empty optional once the row is gone.
    ASSERT_TRUE(spinUntil([&] { return !runTask(db().localMessages.selectByKey(QStringLiteral("soon"))).has_value(); }));
}

// Opening the screen marks the newest message read, which would wipe out the divider if it were
// computed from the stored value. The controller therefore keeps the id that was stored when the
// visit began.
TEST_F(ConversationScreen, TheDividerUsesTheLastReadIdFromBeforeThisVisit) {
    using R = ConversationMessagesModel::Role;
    for (int i = 1; i <= 5; ++i) add(QStringLiteral("m%1").arg(i), kBase + i * 300);
    runTask(scope->conversationPrefs().markRead(QStringLiteral("c"), QStringLiteral("m2")));
    ViewingConversation::setForeground(true);
    ViewingConversation::setRoutePath(QStringLiteral("/chats/c"));
    ConversationController screen(*scope, QStringLiteral("c"));
    ASSERT_TRUE(spinUntil([&] { return screen.firstScrollRow() >= 0; }));
    // The visit marks the newest read at once, and the divider still shows what was unread.
    ASSERT_TRUE(spinUntil([&] { return scope->conversationPrefs().state().lastRead.value("c") == "m5"; }));
    EXPECT_EQ(screen.readAnchor(), QStringLiteral("m2"));
    // m2 is row 3 of five and the divider is on m3 at row 2, so the first scroll target is the
    // last read message, one row older than the divider.
    EXPECT_EQ(screen.firstScrollRow(), 3);
    EXPECT_EQ(at(*screen.messages(), 2, R::DividerRole), QStringLiteral("3 new"));

    // Not looking (the program in the background): nothing is marked.
    ViewingConversation::setForeground(false);
    add(QStringLiteral("m6"), kBase + 6 * 300);
    ASSERT_TRUE(spinUntil([&] { return screen.messages()->rowCount() == 6; }));
    // The row has arrived but must not be marked. The spin gives a wrong mark 100 ms to reach the
    // preferences.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(scope->conversationPrefs().state().lastRead.value("c"), QStringLiteral("m5"));
}

TEST_F(ConversationScreen, EmptyStatesByKind) {
    ConversationController dm(*scope, QStringLiteral("c"));
    ASSERT_TRUE(spinUntil([&] { return dm.exists() && !dm.loading(); }));
    EXPECT_EQ(dm.emptyTitle(), QStringLiteral("Say hello"));
    ConversationController channel(*scope, QStringLiteral("ch"));
    // The channel's empty text depends on the role, so waiting for exists() alone could read it
    // before the role is known.
    ASSERT_TRUE(spinUntil([&] { return channel.exists() && channel.roleLoaded(); }));
    // Signed out: no role, so nobody may post.
    EXPECT_EQ(channel.emptyTitle(), QStringLiteral("Nothing here yet"));
    EXPECT_EQ(channel.emptyMessage(), QStringLiteral("This is a channel. Only admins can post."));
}

// Takes the action names out of a menu in their order, so comparing the lists checks the order of
// the entries as well as their presence. An entry without a "value" shows up as an empty string.
QStringList values(const QVariantList& menu) {
    QStringList out;
    for (const QVariant& e : menu) out << e.toMap().value(QStringLiteral("value")).toString();
    return out;
}

// The two own messages lie one second on either side of the two-minute window: at 119 s "edit" and
// "unsend" are offered, at 121 s both are gone. A sticker inside the window can be unsent but not
// edited, and an incoming message allows neither.
TEST_F(ConversationScreen, TheMessageMenuOffersWhatEachMessageAllows) {
    const qint64 now = clock->nowSecs();
    add(QStringLiteral("own119"), now - 119, true);
    add(QStringLiteral("own121"), now - 121, true);
    add(QStringLiteral("in"), now - 10, false);
    add(QStringLiteral("sticker"), now - 5, true, QStringLiteral("c"), (StickerPayload{StickerCatalog::packs().front().id, StickerCatalog::packs().front().items.front().id}.encode()));
    auto m = model();
    // Declared before the actions controller, which holds a pointer to it, so it is destroyed
    // after that controller.
    ComposerController composer(*scope, QStringLiteral("c"), false, nullptr);
    bool mayPost = true;
    // The permission is a callback that captures mayPost by reference, so it is asked for each
    // menu. Flipping the variable is enough to take "reply" away, with no new controller.
    MessageActionsController actions(*scope, QStringLiteral("c"), m.get(), &composer, [&] { return mayPost; });
    const std::vector<std::pair<QString, QStringList>> cases = {
        {"own119", {"reply", "copy", "edit", "unsend", "hide", "select"}},
        {"own121", {"reply", "copy", "hide", "select"}},
        {"in", {"reply", "copy", "hide", "select"}},
        {"sticker", {"reply", "copy", "unsend", "hide", "select"}},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(values(actions.menuFor(id)), want) << id.toStdString();
    mayPost = false;
    EXPECT_EQ(values(actions.menuFor(QStringLiteral("in"))), (QStringList{"copy", "hide", "select"}));

    // Copy gives the shown text; reply sets the composer's target.
    EXPECT_EQ(actions.choose(QStringLiteral("in"), QStringLiteral("copy")), QStringLiteral("in"));
    mayPost = true;
    actions.choose(QStringLiteral("in"), QStringLiteral("reply"));
    EXPECT_TRUE(composer.replying());
    EXPECT_EQ(composer.replyLabel(), QStringLiteral("Replying"));
}

// Selection is kept as message ids and its mode has several ways to end: hiding, the last selected
// row going away, or the last id being toggled off. Each is tried in turn on the same controller.
TEST_F(ConversationScreen, SelectModeFollowsTheSelectionAndItsRows) {
    const qint64 now = clock->nowSecs();
    for (const char* id : {"a", "b", "c3"}) add(QString::fromLatin1(id), now - 30, true);
    add(QStringLiteral("theirs"), now - 20, false);
    auto m = model();
    MessageActionsController actions(*scope, QStringLiteral("c"), m.get(), nullptr, [] { return true; });
    actions.choose(QStringLiteral("a"), QStringLiteral("select"));
    actions.toggleSelected(QStringLiteral("b"));
    actions.toggleSelected(QStringLiteral("c3"));
    EXPECT_EQ(actions.selectionTitle(), QStringLiteral("3 selected"));
    EXPECT_TRUE(actions.canUnsendSelection());
    // Editing needs a single selected message, while undoing a send needs every selected message
    // to qualify. That is why one incoming message added below turns the second off.
    EXPECT_FALSE(actions.canEditSelection());
    actions.toggleSelected(QStringLiteral("theirs"));
    EXPECT_FALSE(actions.canUnsendSelection());
    EXPECT_EQ(MessageActionsController::hideTitle(2), QStringLiteral("Delete 2 messages from this device?"));
    EXPECT_EQ(MessageActionsController::unsendTitle(1), QStringLiteral("Undo send?"));

    // Hiding two on this device leaves select mode; the rows stay stored, hidden.
    runTask(actions.hideNow({QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_FALSE(actions.selecting());
    ASSERT_TRUE(spinUntil([&] { return m->rowCount() == 2; }));
    EXPECT_TRUE(runTask(db().localMessages.selectByKey(QStringLiteral("a")))->hiddenLocally);

    // A selected row that goes away leaves the selection; the last one leaves select mode.
    actions.choose(QStringLiteral("c3"), QStringLiteral("select"));
    LocalMessagesCompanion hide;
    hide.hiddenLocally = true;
    // Written to the table directly, not through the controller, so the selection has to learn of
    // it from the model losing the row.
    runTask(db().localMessages.update(LocalMessagesTable::id.eq(QStringLiteral("c3")), hide));
    ASSERT_TRUE(spinUntil([&] { return !actions.selecting(); }));
    actions.choose(QStringLiteral("theirs"), QStringLiteral("select"));
    actions.toggleSelected(QStringLiteral("theirs"));
    EXPECT_FALSE(actions.selecting());
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// The composer reports a failed send through its signal. The sending flag must also be cleared on
// this path, or the composer would stay busy after an error.
TEST_F(ConversationScreen, AStickerSendFailureShowsItsSentenceAndFreesTheComposer) {
    ComposerController composer(*scope, QStringLiteral("c"), false, nullptr);
    QSignalSpy failed(&composer, &ComposerController::failed);
    QSignalSpy sending(&composer, &ComposerController::sendingChanged);
    runTask(composer.sendStickerNow(QStringLiteral("velmor"), QStringLiteral("nope")));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_FALSE(failed.front().front().toString().isEmpty());
    EXPECT_EQ(sending.size(), 2);  // on, then off again
    EXPECT_FALSE(composer.sending());
}

// Compares the variant lists made for the view with the catalogue they come from, index by index.
// The size is asserted first because the loop uses the same index in both.
TEST_F(ConversationScreen, TheStickerSheetListsTheCatalogueInOrder) {
    const QVariantList packs = StickerPacks::packs();
    ASSERT_EQ(packs.size(), StickerCatalog::packs().size());
    int tiles = 0;
    for (qsizetype i = 0; i < packs.size(); ++i) {
        const QVariantMap pack = packs[i].toMap();
        EXPECT_EQ(pack.value(QStringLiteral("id")).toString(), StickerCatalog::packs()[i].id);
        EXPECT_EQ(pack.value(QStringLiteral("name")).toString(), StickerCatalog::packs()[i].displayName);
        const QVariantList stickers = pack.value(QStringLiteral("stickers")).toList();
        // This loop is as long as the view's own list, so a sticker missing from its end shows up
        // in the tile total below, not here.
        for (qsizetype k = 0; k < stickers.size(); ++k)
            EXPECT_EQ(stickers[k].toMap().value(QStringLiteral("emoji")).toString(), StickerCatalog::packs()[i].items[k].emoji);
        tiles += int(stickers.size());
    }
    EXPECT_EQ(tiles, 24);
    EXPECT_EQ(packs.front().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Velmor"));
}

TEST_F(ConversationScreen, AMessageThatExpiresWhileSelectedLeavesTheSelection) {
    const qint64 now = clock->nowSecs();
    add(QStringLiteral("keep"), now - 30, true);
    add(QStringLiteral("brief"), now - 20, true, QStringLiteral("c"),
        DisappearingPayload::encodeText(QStringLiteral("brief"), now + 10, std::nullopt));
    auto m = model();
    MessageActionsController actions(*scope, QStringLiteral("c"), m.get(), nullptr, [] { return true; });
    actions.choose(QStringLiteral("keep"), QStringLiteral("select"));
    actions.toggleSelected(QStringLiteral("brief"));
    ASSERT_EQ(actions.selectedIds().size(), 2);
    // Past its time the bubble goes at the next redraw, before any sweep deletes the row.
    clock->advance(std::chrono::seconds(11));
    // The model has no clock of its own and judges expiry by the time it was last given. "brief"
    // ran out at 10 s and the clock now stands at 11 s; its row is still stored, yet it leaves
    // both the list and the selection.
    m->setNow(clock->now());
    EXPECT_EQ(actions.selectedIds(), QStringList{QStringLiteral("keep")});
    EXPECT_EQ(actions.selectionTitle(), QStringLiteral("1 selected"));
}

// The set of selected ids stays the same here, but what may be done with them changes. The
// controller has to announce that as well, or the bar would keep offering an action that no longer
// applies.
TEST_F(ConversationScreen, TheSelectionBarFollowsAChangeOfASelectedMessage) {
    const qint64 now = clock->nowSecs();
    add(QStringLiteral("mine"), now - 30, true);
    auto m = model();
    MessageActionsController actions(*scope, QStringLiteral("c"), m.get(), nullptr, [] { return true; });
    actions.choose(QStringLiteral("mine"), QStringLiteral("select"));
    ASSERT_TRUE(actions.canUnsendSelection());
    QSignalSpy changed(&actions, &MessageActionsController::selectionChanged);
    // Unsent from another of the person's devices: the row becomes the tombstone.
    LocalMessagesCompanion tombstone;
    tombstone.payload = MessageActions::encodeUnsentTombstone();
    runTask(db().localMessages.update(LocalMessagesTable::id.eq(QStringLiteral("mine")), tombstone));
    ASSERT_TRUE(spinUntil([&] { return !changed.isEmpty(); }));
    EXPECT_FALSE(actions.canUnsendSelection());
    EXPECT_TRUE(actions.selecting());
}

// The peer avatar's initials come from the saved contact's label, and follow it, not from the row.
TEST_F(ConversationScreen, ThePeerNameIsTheSavedContactsLabel) {
    LocalConversationsCompanion titled;
    titled.title = QStringLiteral("Row Title");
    runTask(db().localConversations.update(LocalConversationsTable::id.eq(QStringLiteral("c")), titled));
    ConversationController screen(*scope, QStringLiteral("c"));
    ASSERT_TRUE(spinUntil([&] { return screen.exists(); }));
    EXPECT_EQ(screen.peerName(), QStringLiteral("Row Title"));
    QSignalSpy changed(&screen, &ConversationController::stateChanged);
    // "peer" is the peer id the fixture gave conversation "c", which is what links this contact to
    // the screen. The label is the last argument.
    ASSERT_TRUE(runTask(scope->contactsController().save("peer", "pat_q", "Pat Quinn", QStringLiteral("Coach"))));
    ASSERT_TRUE(spinUntil([&] { return screen.peerName() == QStringLiteral("Coach"); }));
    EXPECT_FALSE(changed.isEmpty());
}

// "Edit" and "Undo send" leave the selection bar when the two-minute window closes, with no change
// of the selection: the bar is judged on the same clock as the message menu.
TEST_F(ConversationScreen, TheSelectionBarDropsEditAndUndoSendWhenTheWindowCloses) {
    const qint64 now = clock->nowSecs();
    add(QStringLiteral("older"), now - 100, true);
    add(QStringLiteral("newer"), now - 30, true);
    auto m = model();
    MessageActionsController actions(*scope, QStringLiteral("c"), m.get(), nullptr, [] { return true; });
    actions.choose(QStringLiteral("older"), QStringLiteral("select"));
    ASSERT_TRUE(actions.canEditSelection());
    actions.toggleSelected(QStringLiteral("newer"));
    ASSERT_TRUE(actions.canUnsendSelection());
    QSignalSpy changed(&actions, &MessageActionsController::selectionChanged);
    // The older message's window closes 20 s from now (its last millisecond still counts).
    clock->advance(std::chrono::seconds(20));
    // The older message is now exactly 120 s old, which still counts as inside the window.
    EXPECT_TRUE(changed.isEmpty());
    clock->advance(std::chrono::milliseconds(1));
    // Read without a spin: the timer has fired by the time the advance returns.
    ASSERT_EQ(changed.size(), 1);
    EXPECT_FALSE(actions.canUnsendSelection());
    // Leaves "newer" alone in the selection. It is just over 50 s old, so editing becomes possible
    // again. This toggle emits selectionChanged too, hence the clear() before the next count.
    actions.toggleSelected(QStringLiteral("older"));
    EXPECT_TRUE(actions.canEditSelection());
    changed.clear();
    // "newer" was 30 s old at the start; with 20 s, 1 ms and now 70 s added it is 120.001 s old,
    // just past the window.
    clock->advance(std::chrono::seconds(70));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_FALSE(actions.canEditSelection());
    EXPECT_FALSE(actions.canUnsendSelection());
    EXPECT_TRUE(actions.selecting());
}

// A disappearing message leaves the screen at its own expiry instant, before any sweep, and a later
// arrival is not held back by it.
TEST_F(ConversationScreen, AMessageLeavesTheScreenAtItsExpiryInstantNotAtTheNextSweep) {
    using R = ConversationMessagesModel::Role;
    const qint64 now = clock->nowSecs();
    add(QStringLiteral("stays"), now - 60);
    add(QStringLiteral("goes"), now - 30, false, QStringLiteral("c"),
        DisappearingPayload::encodeText(QStringLiteral("goes"), now + 5, std::nullopt));
    ConversationController screen(*scope, QStringLiteral("c"));
    ASSERT_TRUE(spinUntil([&] { return screen.messages() && screen.messages()->rowCount() == 2; }));
    // One millisecond before the expiry the message must still be there, and the next millisecond
    // removes it. That is 5 s in, well before the 20 s sweep could do it.
    clock->advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(screen.messages()->rowCount(), 2);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(screen.messages()->rowCount(), 1);
    EXPECT_EQ(at(*screen.messages(), 0, R::IdRole), QStringLiteral("stays"));
    // One that arrives later with its own expiry goes at its instant too.
    add(QStringLiteral("later"), clock->nowSecs(), false, QStringLiteral("c"),
        DisappearingPayload::encodeText(QStringLiteral("later"), clock->nowSecs() + 3, std::nullopt));
    // The timer for "goes" has already fired by now, so the arrival itself must set a new one for
    // its own expiry.
    ASSERT_TRUE(spinUntil([&] { return screen.messages()->rowCount() == 2; }));
    clock->advance(std::chrono::seconds(3));
    EXPECT_EQ(screen.messages()->rowCount(), 1);
}

// A conversation row stored after the screen opened gives it its kind, its composer and its peer.
TEST_F(ConversationScreen, ARowStoredAfterTheScreenOpenedIsFollowed) {
    for (const QString& type : {QStringLiteral("dm"), QStringLiteral("channel")}) {
        SCOPED_TRACE(type.toStdString());
        const QString id = QStringLiteral("late-") + type;
        ConversationController screen(*scope, id);
        // A composer exists even without a row, but posting stays off until the conversation is
        // known.
        ASSERT_TRUE(spinUntil([&] { return screen.composer() != nullptr; }));
        EXPECT_FALSE(screen.exists());
        EXPECT_FALSE(screen.canPost());
        LocalConversationsCompanion c;
        c.id = id;
        c.type = type;
        c.peerUserId = QStringLiteral("peer");
        c.title = QStringLiteral("Late Comer");
        c.transportHint = QStringLiteral("cloud");
        c.updatedAt = QDateTime::fromSecsSinceEpoch(kBase, Qt::UTC);
        runTask(db().localConversations.insert(std::move(c)));
        ASSERT_TRUE(spinUntil([&] { return screen.exists(); }));
        EXPECT_EQ(screen.isChannel(), type == QLatin1String("channel"));
        EXPECT_EQ(screen.peerUserId(), QStringLiteral("peer"));
        EXPECT_EQ(screen.peerName(), QStringLiteral("Late Comer"));
        ASSERT_NE(screen.composer(), nullptr);
        // Posting in a channel depends on a role, which this signed-out scope lacks, so the check
        // is made for the direct chat.
        if (type == QLatin1String("dm")) {
            EXPECT_TRUE(screen.canPost());
        }
    }
}

// The line this device writes when the peer's identity changed: drawn where it stands, across the
// list, naming the peer as the screen does, and never part of a run or of the read state.
TEST_F(ConversationScreen, TheSafetyNumberLineIsDrawnWhereItStandsAndNamesThePeer) {
    using R = ConversationMessagesModel::Role;
    add(QStringLiteral("before"), kBase);
    add(QStringLiteral("line"), kBase + 10, false, QStringLiteral("c"), LocalNotice::encodeSafetyNumberChanged());
    // Shares its second with the line. The one stored later is drawn as the newer, so the line
    // keeps its place between the two messages.
    add(QStringLiteral("after"), kBase + 10);
    auto m = model();
    ASSERT_EQ(m->rowCount(), 3);
    EXPECT_EQ(at(*m, 0, R::IdRole), QStringLiteral("after"));
    EXPECT_EQ(at(*m, 1, R::IdRole), QStringLiteral("line"));
    EXPECT_EQ(at(*m, 1, R::KindRole), QStringLiteral("safetyNumberChanged"));
    // Incoming messages 10 s apart form no run across the line.
    for (int row = 0; row < 3; ++row) {
        EXPECT_FALSE(flag(*m, row, R::JoinsPreviousRole)) << row;
        EXPECT_FALSE(flag(*m, row, R::JoinsNextRole)) << row;
    }
    QSignalSpy changed(m.get(), &QAbstractItemModel::dataChanged);
    m->setPeerName(QStringLiteral("Ben"));
    EXPECT_EQ(at(*m, 1, R::TextRole), QStringLiteral("Your safety number with Ben changed"));
    // The name appears in the line's text alone, so one dataChanged for row 1 is enough and the
    // ordinary messages are left as they are.
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.front().at(0).toModelIndex().row(), 1);

    // Not a message: no preview, edit, unsend or quote takes it.
    const QByteArray line = LocalNotice::encodeSafetyNumberChanged();
    // The line counts as a control for previews and actions although it is drawn, unlike the
    // unsend control, which takes no row.
    EXPECT_TRUE(MessageActions::isControl(line));
    EXPECT_FALSE(MessageQuote::fromMessage(false, QStringLiteral("line"), false, line).has_value());
    // The time is now and the message is passed as outgoing, so both of the other conditions are
    // met and the refusal has to come from the payload.
    EXPECT_FALSE(MessageActions::canUnsend(QDateTime::currentDateTimeUtc(), true, line));
}

}  // namespace
}  // namespace velmor
