// The contacts store, the person picker and the contacts screen over real accounts: each its own
// vault, SQLite file and provider scope, against the local service.

#include "crypto/velmor_secure_storage.h"
#include "data/local/app_database.h"
#include "features/contacts/contacts_screen_controller.h"
#include "conversations/contacts_store.h"
#include "features/contacts/people_services.h"
#include "features/contacts/person_picker_controller.h"
#include "network/api_client.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/shell_services.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/clock.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QPromise>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

class RecordingShell final : public ShellServices {
public:
    RecordingShell() { connect(this, &ShellServices::transientMessage, this, [this](const QString& t) { messages << t; }); }
    QStringList messages;
    QStringList copied;
    int clicks = 0;
    void copyText(const QString& text) override { copied << text; }
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override { ++clicks; }
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return std::nullopt; }
};

struct Account : SignedInDevice {
    using SignedInDevice::SignedInDevice;

    Session session() { return scope->currentSession().value(); }
    std::vector<LocalContact> rows() {
        return runTask(scope->database().localContacts.select(SqlSelect().orderBy(LocalContactsTable::username.asc())));
    }
};

QStringList labels(const PersonListModel& model) {
    QStringList out;
    for (const auto& p : model.people()) out << p.label();
    return out;
}

QStringList usernames(const PersonListModel& model) {
    QStringList out;
    for (const auto& p : model.people()) out << p.username;
    return out;
}

// Holds the answer to `heldQuery` until `gate` finishes, after the service has answered it.
QCoro::Task<QList<UserSearchHit>> heldSearch(std::function<QCoro::Task<QList<UserSearchHit>>(Session, QString)> real,
                                             QString heldQuery, QFuture<void> gate, Session session, QString q) {
    auto searching = real(session, q);
    QList<UserSearchHit> hits = co_await searching;
    if (q == heldQuery) co_await gate;
    co_return hits;
}

class People : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }

    DevService& service = DevService::get();
    TempAppData appData;
    RecordingShell shell;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QStringList navigated;
    static inline int counter = 0;

    void TearDown() override {
        service.devCall("DELETE", "/_dev/stall");
        service.devCall("DELETE", "/_dev/fail");
    }

    // A registered account; the username is `name` with a suffix that keeps runs apart.
    std::unique_ptr<Account> makeAccount(const QString& name, const QString& displayName) {
        const QString username = QStringLiteral("%1_%2_%3").arg(name).arg(QCoreApplication::applicationPid() % 100000).arg(++counter);
        auto account = std::make_unique<Account>(service, deviceFolder(appData, username));
        signUp(*account->scope, displayName, username);
        return account;
    }

    PeopleServices servicesOf(Account& a) {
        PeopleServices s = peopleServicesOf(*a.scope);
        s.clock = clock;
        s.shell = &shell;
        s.navigate = [this](const QString& location) { navigated << location; };
        return s;
    }

    int searches() { return static_cast<int>(service.logged(QStringLiteral("/v1/users/search")).size()); }
    int stalled() {
        const OrderedJson state = OrderedJson::parse(service.devCall("GET", "/_dev/stall").toStdString());
        return state.value("stalled", 0);
    }
    void stallSearches() {
        OrderedJson rule = OrderedJson::object();
        rule["path"] = "/v1/users/search";
        service.devCall("POST", "/_dev/stall", rule);
    }
    void waitLoaded(ContactsStore& store) { ASSERT_TRUE(spinUntil([&] { return store.loaded(); })); }
};

}  // namespace

// --- The store ---------------------------------------------------------------------------------

TEST_F(People, SaveNormalisesRefusesBadNamesAndTheOwnAccount) {
    auto me = makeAccount("me", "Me");
    ContactsController& contacts = me->scope->contactsController();
    EXPECT_TRUE(runTask(contacts.save(" u-1 ", " @Jo_Doe ", "  Jo Doe ")));
    EXPECT_FALSE(runTask(contacts.save("u-2", "jo", "Two letters")));
    EXPECT_FALSE(runTask(contacts.save("u-3", "jo-doe", "Hyphen")));
    EXPECT_FALSE(runTask(contacts.save("  ", "someone", "No id")));
    EXPECT_FALSE(runTask(contacts.save(" " + me->session().userId + " ", "whatever_name", "Myself")));
    const auto rows = me->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].userId, "u-1");
    EXPECT_EQ(rows[0].username, "jo_doe");
    EXPECT_EQ(rows[0].displayName, "Jo Doe");
    EXPECT_TRUE(rows[0].savedAt.isValid());
}

TEST_F(People, NicknameAndNoteAreClampedAndKeptWhenSavedAgain) {
    auto me = makeAccount("me", "Me");
    ContactsController& contacts = me->scope->contactsController();
    const QString nickname45 = QString(39, QLatin1Char('n')) + QStringLiteral(" tail!");
    ASSERT_TRUE(runTask(contacts.save("u-1", "jo_doe", "Jo", nickname45, QString(130, QLatin1Char('x')))));
    auto row = me->rows().at(0);
    EXPECT_EQ(row.nickname, QString(39, QLatin1Char('n')));
    EXPECT_EQ(row.note, QString(120, QLatin1Char('x')));
    const QDateTime savedAt = row.savedAt;

    // Saved again from a search result: names from the result, nickname and note kept.
    ASSERT_TRUE(runTask(contacts.saveHit(PersonHit{"u-1", "Jo_Renamed", "Jo R", "", "", false})));
    row = me->rows().at(0);
    EXPECT_EQ(row.username, "jo_renamed");
    EXPECT_EQ(row.displayName, "Jo R");
    EXPECT_EQ(row.nickname, QString(39, QLatin1Char('n')));
    EXPECT_EQ(row.note, QString(120, QLatin1Char('x')));
    EXPECT_EQ(row.savedAt, savedAt);

    // An emoji across the nickname limit goes whole.
    ASSERT_TRUE(runTask(contacts.updateLocalProfile(QString(39, QLatin1Char('a')) + QString::fromUtf8("😀"), "", "u-1")));
    row = me->rows().at(0);
    EXPECT_EQ(row.nickname, QString(39, QLatin1Char('a')));
    EXPECT_EQ(row.note, "");

    EXPECT_FALSE(runTask(contacts.updateLocalProfile("Nick", "Note", "not-saved")));
    EXPECT_EQ(me->rows().size(), 1u);
    runTask(contacts.remove(" u-1 "));
    runTask(contacts.remove("never-there"));
    EXPECT_TRUE(me->rows().empty());
}

TEST_F(People, ContactsPersistAcrossARestartOfTheScope) {
    auto me = makeAccount("me", "Me");
    ASSERT_TRUE(runTask(me->scope->contactsController().save("u-1", "ann_lee", "Ann Lee", QStringLiteral("Annie"))));
    ASSERT_TRUE(runTask(me->scope->contactsController().save("u-2", "bo_r", "Bo")));
    me->close();
    me->open();  // a new scope over the same folder: the same SQLite file
    ContactsStore& store = me->scope->contacts();
    waitLoaded(store);
    ASSERT_EQ(store.contacts().size(), 2u);
    EXPECT_EQ(store.contacts()[0].nickname, "Annie");
    EXPECT_EQ(store.labelsByUserId().value("u-1"), "Annie");
    EXPECT_EQ(store.labelsByUserId().value("u-2"), "Bo");
    EXPECT_EQ(store.savedIds(), (QSet<QString>{"u-1", "u-2"}));
}

// --- The picker --------------------------------------------------------------------------------

TEST_F(People, OneCharacterSearchesNothingAndThreeQuickOnesSearchOnceAfterThePause) {
    auto alice = makeAccount("alice", "Alice Liddell");
    auto me = makeAccount("me", "Me");
    ASSERT_TRUE(runTask(me->scope->contactsController().save("u-a", "arthur_x", "Arthur")));
    PersonPickerController picker(servicesOf(*me));
    QAbstractItemModelTester tester(picker.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    picker.start();
    waitLoaded(me->scope->contacts());
    EXPECT_EQ(usernames(*picker.model()), (QStringList{"arthur_x"}));
    const int before = searches();

    picker.setQuery("z");
    EXPECT_EQ(picker.model()->count(), 0);
    EXPECT_EQ(picker.hintText(), "Type at least 2 characters to search.");
    EXPECT_FALSE(picker.loading());
    picker.setQuery("a");  // one character still lists the matching contact
    EXPECT_EQ(usernames(*picker.model()), (QStringList{"arthur_x"}));

    const QString target = alice->session().username;
    picker.setQuery(target.left(2));
    clock->advance(100ms);
    picker.setQuery(target.left(3));
    clock->advance(100ms);
    picker.setQuery("@" + target.left(5).toUpper());
    EXPECT_TRUE(picker.loading());
    clock->advance(279ms);
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(searches(), before);
    clock->advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return !picker.loading(); }));
    EXPECT_EQ(searches(), before + 1);
    EXPECT_EQ(picker.answeredQuery(), target.left(5));
    ASSERT_TRUE(usernames(*picker.model()).contains(target));

    // A longer query: loading again while the earlier rows stay.
    picker.setQuery(target);
    EXPECT_TRUE(picker.loading());
    EXPECT_TRUE(usernames(*picker.model()).contains(target));
    EXPECT_EQ(picker.hintText(), "");
}

TEST_F(People, ALateAnswerToAnOlderLookupNeverReplacesANewerOne) {
    auto alice = makeAccount("alice", "Alice");
    auto bob = makeAccount("bob", "Bob");
    auto me = makeAccount("me", "Me");
    PeopleServices services = servicesOf(*me);
    QPromise<void> gate;
    gate.start();
    const QString older = alice->session().username;
    const QString newer = bob->session().username;
    auto real = services.searchUsers;
    services.searchUsers = [real, older, future = gate.future()](Session session, QString q) {
        return heldSearch(real, older, future, std::move(session), std::move(q));
    };
    PersonPickerController picker(services);
    QAbstractItemModelTester tester(picker.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    picker.start();

    stallSearches();  // the first answer is slow
    picker.setQuery(older);
    clock->advance(280ms);
    ASSERT_TRUE(spinUntil([&] { return stalled() == 1; }));
    picker.setQuery(newer);
    clock->advance(280ms);
    ASSERT_TRUE(spinUntil([&] { return stalled() == 2; }));
    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return !picker.loading(); }));
    EXPECT_EQ(usernames(*picker.model()), (QStringList{newer}));

    // Now the older answer arrives, last: it is dropped.
    gate.finish();
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(usernames(*picker.model()), (QStringList{newer}));
    EXPECT_EQ(picker.answeredQuery(), newer);
}

TEST_F(People, AnAnswerThatArrivesAfterTheQueryBecameTooShortIsDropped) {
    auto alice = makeAccount("alice", "Alice");
    auto me = makeAccount("me", "Me");
    PersonPickerController picker(servicesOf(*me));
    QAbstractItemModelTester tester(picker.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    picker.start();
    const int before = searches();
    stallSearches();
    picker.setQuery(alice->session().username);
    clock->advance(280ms);
    ASSERT_TRUE(spinUntil([&] { return stalled() == 1; }));
    picker.setQuery("a");
    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return searches() == before + 1; }));
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(picker.model()->count(), 0);
    EXPECT_FALSE(picker.loading());
    EXPECT_EQ(picker.hintText(), "Type at least 2 characters to search.");
}

TEST_F(People, LeavingCancelsThePauseAndDropsARunningLookup) {
    auto alice = makeAccount("alice", "Alice");
    auto me = makeAccount("me", "Me");
    const int before = searches();
    {
        PersonPickerController picker(servicesOf(*me));
        picker.start();
        picker.setQuery(alice->session().username);
        EXPECT_EQ(clock->pendingTimers(), 1u);
        picker.leave();
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }
    stallSearches();
    auto picker = std::make_unique<PersonPickerController>(servicesOf(*me));
    picker->start();
    picker->setQuery(alice->session().username);
    clock->advance(280ms);
    ASSERT_TRUE(spinUntil([&] { return stalled() == 1; }));
    picker.reset();  // the screen goes while the request is out
    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return searches() == before + 1; }));
    spinUntil([] { return false; }, 200ms);  // the late answer touches nothing
}

TEST_F(People, ASearchFailureShowsItsSentenceAndTheNoMatchHint) {
    auto me = makeAccount("me", "Me");
    OrderedJson rule = OrderedJson::object();
    rule["status"] = 500;
    rule["path"] = "/v1/users/search";
    rule["body"] = OrderedJson::object();
    rule["body"]["error"] = OrderedJson::object();
    rule["body"]["error"]["code"] = "internal";
    rule["body"]["error"]["message"] = "Search is resting.";
    rule["content_type"] = "application/json";
    service.devCall("POST", "/_dev/fail", rule);
    PersonPickerController picker(servicesOf(*me));
    picker.start();
    picker.setQuery("someone");
    clock->advance(280ms);
    ASSERT_TRUE(spinUntil([&] { return !picker.loading(); }));
    // The search's failures reach the screen unmapped: the sentence is the client's own.
    EXPECT_EQ(picker.errorText(), "Request failed with status code 500");
    EXPECT_EQ(picker.model()->count(), 0);
    EXPECT_EQ(picker.hintText(), "No one matched that search.");
}

TEST_F(People, SavedContactsComeFirstOnceAndTheOwnAccountNever) {
    auto alice = makeAccount("alice", "Alice Liddell");
    auto alina = makeAccount("alina", "Alina");
    auto me = makeAccount("me", "Me");
    const Session a = alice->session();
    const Session b = alina->session();
    // Alice is saved under her service name; Alina under names that do not match the query.
    ASSERT_TRUE(runTask(me->scope->contactsController().save(a.userId, a.username, "Alice Liddell")));
    LocalContactsCompanion stale = LocalContactsCompanion::insert(b.userId, QStringLiteral("zz_old"));
    stale.displayName = QStringLiteral("Zed");
    runTask(me->scope->database().localContacts.insertOnConflictUpdate(stale));
    // A row for the own id (say from an old backup) is never listed.
    LocalContactsCompanion self = LocalContactsCompanion::insert(me->session().userId, me->session().username);
    runTask(me->scope->database().localContacts.insertOnConflictUpdate(self));

    PersonPickerController picker(servicesOf(*me));
    QAbstractItemModelTester tester(picker.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    picker.start();
    picker.setQuery("ali");
    clock->advance(280ms);
    ASSERT_TRUE(spinUntil([&] { return !picker.loading(); }));
    const auto& rows = picker.model()->people();
    QStringList seen;
    for (const auto& p : rows) seen << (p.userId + (p.saved ? "+" : "-"));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].userId, a.userId);
    EXPECT_TRUE(rows[0].saved);
    EXPECT_EQ(seen.count(a.userId + "+") + seen.count(a.userId + "-"), 1);
    EXPECT_TRUE(seen.contains(b.userId + "-"));  // not matched locally: listed as a search result
    for (const auto& p : rows) EXPECT_NE(p.userId, me->session().userId);

    // Saving the search result updates the stored contact; its row turns saved.
    const int row = picker.model()->rowOf(b.userId);
    QSignalSpy changes(picker.model(), &QAbstractItemModel::dataChanged);
    picker.toggleSave(row);
    ASSERT_TRUE(spinUntil([&] {
        const PersonHit* p = picker.model()->at(picker.model()->rowOf(b.userId));
        return p && p->saved;
    }));
    EXPECT_EQ(me->scope->contacts().contact(b.userId)->username, b.username);
    // Removing from the row: at once, no confirmation.
    picker.toggleSave(picker.model()->rowOf(a.userId));
    ASSERT_TRUE(spinUntil([&] { return !me->scope->contacts().savedIds().contains(a.userId); }));
    ASSERT_TRUE(spinUntil([&] {
        const PersonHit* p = picker.model()->at(picker.model()->rowOf(a.userId));
        return p && !p->saved;
    }));
    EXPECT_TRUE(shell.messages.isEmpty());
    EXPECT_GE(changes.count(), 1);
}

TEST_F(People, PickerExclusionsAndTheSelectionSignal) {
    auto alice = makeAccount("alice", "Alice");
    auto me = makeAccount("me", "Me");
    const Session a = alice->session();
    ASSERT_TRUE(runTask(me->scope->contactsController().save(a.userId, a.username, "Alice")));
    ASSERT_TRUE(runTask(me->scope->contactsController().save("u-x", "xavier", "Xavier")));
    PersonPickerController picker(servicesOf(*me));
    picker.start();
    waitLoaded(me->scope->contacts());
    ASSERT_TRUE(spinUntil([&] { return picker.model()->count() == 2; }));
    picker.setExcludeUserIds({a.userId});
    EXPECT_EQ(usernames(*picker.model()), (QStringList{"xavier"}));
    picker.setExcludeUserIds({});
    picker.setExcludeUsernames({"@Xavier"});
    EXPECT_EQ(usernames(*picker.model()), (QStringList{a.username}));
    QSignalSpy picked(&picker, &PersonPickerController::picked);
    picker.pick(0);
    ASSERT_EQ(picked.count(), 1);
    const PersonHit chosen = PersonPickerController::personFromMap(picked.at(0).at(0).toMap());
    EXPECT_EQ(chosen.userId, a.userId);
    EXPECT_TRUE(chosen.saved);
}

TEST_F(People, RefusedSaveFromARowSaysSo) {
    auto me = makeAccount("me", "Me");
    // A service hit with a username the rules refuse (kept short on purpose).
    PeopleServices services = servicesOf(*me);
    services.searchUsers = [](Session, QString) -> QCoro::Task<QList<UserSearchHit>> {
        return [](QList<UserSearchHit> hits) -> QCoro::Task<QList<UserSearchHit>> { co_return hits; }(
            QList<UserSearchHit>{UserSearchHit{"u-bad", "ab-c", "Bad"}});
    };
    PersonPickerController picker(services);
    picker.start();
    picker.setQuery("ab");
    clock->advance(280ms);
    ASSERT_TRUE(spinUntil([&] { return picker.model()->count() == 1; }));
    picker.toggleSave(0);
    ASSERT_TRUE(spinUntil([&] { return !shell.messages.isEmpty(); }));
    EXPECT_EQ(shell.messages, (QStringList{"Couldn’t save that contact"}));
}

// --- The contacts screen and sheet --------------------------------------------------------------

TEST_F(People, ScreenListsSectionsFiltersAndShowsItsPanels) {
    auto me = makeAccount("me", "Me");
    ContactsScreenController screen(servicesOf(*me));
    QAbstractItemModelTester tester(screen.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(screen.body(), ContactsScreenController::Body::Loading);
    waitLoaded(me->scope->contacts());
    EXPECT_EQ(screen.body(), ContactsScreenController::Body::NoContacts);

    ContactsController& contacts = me->scope->contactsController();
    ASSERT_TRUE(runTask(contacts.save("u-1", "jo_doe", "Jo Doe", QStringLiteral("Coach"))));
    ASSERT_TRUE(runTask(contacts.save("u-2", "zed_z", "Zed", QStringLiteral("9 lives"), QStringLiteral("neighbour"))));
    ASSERT_TRUE(runTask(contacts.save("u-3", "amy_a", "Amy")));
    ASSERT_TRUE(spinUntil([&] { return screen.model()->count() == 3; }));
    EXPECT_EQ(screen.body(), ContactsScreenController::Body::List);
    EXPECT_EQ(labels(*screen.model()), (QStringList{"Amy", "Coach", "9 lives"}));
    QStringList letters;
    for (const auto& p : screen.model()->people()) letters << p.sectionLetter();
    EXPECT_EQ(letters, (QStringList{"A", "C", "#"}));

    screen.setQuery("@NEIGH");
    EXPECT_EQ(labels(*screen.model()), (QStringList{"9 lives"}));
    screen.setQuery("jo_d");
    EXPECT_EQ(labels(*screen.model()), (QStringList{"Coach"}));
    screen.setQuery("nobody");
    EXPECT_EQ(screen.body(), ContactsScreenController::Body::NoMatches);
    screen.setQuery("");
    EXPECT_EQ(screen.model()->count(), 3);

    // One row changes: only its roles are announced.
    QSignalSpy changed(screen.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(screen.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(screen.model(), &QAbstractItemModel::rowsRemoved);
    ASSERT_TRUE(runTask(contacts.updateLocalProfile("", "neighbour", "u-2")));  // "Zed" now, under Z
    ASSERT_TRUE(spinUntil([&] { return labels(*screen.model()).contains("Zed"); }));
    EXPECT_EQ(labels(*screen.model()), (QStringList{"Amy", "Coach", "Zed"}));
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    const QList<int> roles = changed.at(0).at(2).value<QList<int>>();
    EXPECT_TRUE(roles.contains(PersonListModel::LabelRole));
    EXPECT_TRUE(roles.contains(PersonListModel::SectionLetterRole));
    EXPECT_FALSE(roles.contains(PersonListModel::NoteRole));
    EXPECT_FALSE(roles.contains(PersonListModel::UsernameRole));
}

TEST_F(People, AddingFromThePickerSavesAgainAndSaysSo) {
    auto alice = makeAccount("alice", "Alice");
    auto me = makeAccount("me", "Me");
    const Session a = alice->session();
    ASSERT_TRUE(runTask(me->scope->contactsController().save(a.userId, a.username, "Old name", QStringLiteral("Al"),
                                                             QStringLiteral("met in Rome"))));
    ContactsScreenController screen(servicesOf(*me));
    QSignalSpy addRequested(&screen, &ContactsScreenController::addRequested);
    screen.add();
    EXPECT_EQ(addRequested.count(), 1);
    EXPECT_EQ(shell.clicks, 1);

    screen.addPicked(PersonPickerController::personToMap(PersonHit{a.userId, a.username, "Alice", "", "", false}));
    ASSERT_TRUE(spinUntil([&] { return shell.messages.size() == 1; }));
    EXPECT_EQ(shell.messages.at(0), "Saved @" + a.username);
    const auto stored = me->scope->contacts().contact(a.userId);
    ASSERT_TRUE(spinUntil([&] { return me->scope->contacts().contact(a.userId)->displayName == "Alice"; }));
    EXPECT_EQ(me->scope->contacts().contact(a.userId)->nickname, "Al");
    EXPECT_EQ(me->scope->contacts().contact(a.userId)->note, "met in Rome");

    screen.addPicked(PersonPickerController::personToMap(PersonHit{me->session().userId, me->session().username, "Me", "", "", false}));
    ASSERT_TRUE(spinUntil([&] { return shell.messages.size() == 2; }));
    EXPECT_EQ(shell.messages.at(1), "Couldn’t save that contact");
}

TEST_F(People, OpeningAChatShowsTheSpinnerIgnoresRepeatsAndNavigates) {
    auto alice = makeAccount("alice", "Alice");
    auto bob = makeAccount("bob", "Bob");
    auto me = makeAccount("me", "Me");
    ContactsController& contacts = me->scope->contactsController();
    ASSERT_TRUE(runTask(contacts.save(alice->session().userId, alice->session().username, "Alice")));
    ASSERT_TRUE(runTask(contacts.save(bob->session().userId, bob->session().username, "Bob")));
    ContactsScreenController screen(servicesOf(*me));
    waitLoaded(me->scope->contacts());
    ContactSheetController bobSheet(servicesOf(*me));
    bobSheet.setUserId(bob->session().userId);
    bobSheet.setScreen(&screen);

    OrderedJson rule = OrderedJson::object();
    rule["path"] = "/v1/conversations/dm";
    service.devCall("POST", "/_dev/stall", rule);
    const int before = static_cast<int>(service.logged("/v1/conversations/dm").size());
    QSignalSpy sheets(&screen, &ContactsScreenController::sheetRequested);
    screen.openChat(alice->session().userId);
    EXPECT_EQ(screen.openingUserId(), alice->session().userId);
    ASSERT_TRUE(spinUntil([&] { return stalled() == 1; }));
    screen.rowTapped(alice->session().userId);  // the spinning row does nothing
    EXPECT_EQ(sheets.count(), 0);
    screen.rowTapped(bob->session().userId);
    EXPECT_EQ(sheets.count(), 1);
    QSignalSpy closed(&bobSheet, &ContactSheetController::closeRequested);
    bobSheet.message();  // another contact's "Message" while the first attempt runs: nothing
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(screen.openingUserId(), alice->session().userId);

    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return screen.openingUserId().isEmpty(); }));
    ASSERT_EQ(navigated.size(), 1);
    EXPECT_TRUE(navigated.at(0).startsWith("/chats/"));
    EXPECT_EQ(static_cast<int>(service.logged("/v1/conversations/dm").size()), before + 1);
    EXPECT_TRUE(shell.messages.isEmpty());
}

TEST_F(People, AFailedChatOpenSaysWhyAndClearsTheSpinner) {
    auto me = makeAccount("me", "Me");
    ASSERT_TRUE(runTask(me->scope->contactsController().save("u-gone", "gone_user", "Gone")));
    ContactsScreenController screen(servicesOf(*me));
    waitLoaded(me->scope->contacts());
    screen.openChat("u-gone");
    ASSERT_TRUE(spinUntil([&] { return screen.openingUserId().isEmpty(); }));
    EXPECT_TRUE(navigated.isEmpty());
    ASSERT_EQ(shell.messages.size(), 1);
    EXPECT_FALSE(shell.messages.at(0).isEmpty());
}

TEST_F(People, SheetEditsCopiesAndTurnsIntoRemovedWhenTheContactGoes) {
    auto me = makeAccount("me", "Me");
    ContactsController& contacts = me->scope->contactsController();
    ASSERT_TRUE(runTask(contacts.save("u-1", "jo_doe", "Jo Doe", QStringLiteral("Coach"), QStringLiteral("gym"))));
    waitLoaded(me->scope->contacts());
    ContactSheetController sheet(servicesOf(*me));
    sheet.setUserId("u-1");
    EXPECT_FALSE(sheet.removed());
    EXPECT_EQ(sheet.label(), "Coach");
    EXPECT_TRUE(sheet.showDisplayName());
    EXPECT_EQ(sheet.publicName(), "Jo Doe");

    sheet.saveNickname("   ");  // empty clears: the display name is the label again
    ASSERT_TRUE(spinUntil([&] { return sheet.label() == "Jo Doe"; }));
    EXPECT_EQ(sheet.note(), "gym");
    EXPECT_FALSE(sheet.showDisplayName());
    EXPECT_EQ(me->scope->contacts().labelsByUserId().value("u-1"), "Jo Doe");
    sheet.saveNote("  Tuesdays  ");
    ASSERT_TRUE(spinUntil([&] { return sheet.note() == "Tuesdays"; }));
    EXPECT_EQ(sheet.nickname(), "");

    sheet.copyUsername();
    EXPECT_EQ(shell.copied, (QStringList{"@jo_doe"}));
    EXPECT_EQ(shell.messages, (QStringList{"Copied @jo_doe"}));

    runTask(contacts.remove("u-1"));  // removed elsewhere
    ASSERT_TRUE(spinUntil([&] { return sheet.removed(); }));

    ASSERT_TRUE(runTask(contacts.save("u-2", "amy_a", "Amy")));
    ContactSheetController other(servicesOf(*me));
    other.setUserId("u-2");
    ASSERT_TRUE(spinUntil([&] { return !other.removed(); }));
    QSignalSpy closed(&other, &ContactSheetController::closeRequested);
    other.remove();
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }));
    EXPECT_TRUE(spinUntil([&] { return !me->scope->contacts().contact("u-2").has_value(); }));
}

TEST(ContactsScreenLoad, AFileThatCannotOpenShowsTheFailurePanel) {
    TempAppData appData;
    // A folder where the database file should be: the first read fails.
    const QString path = appData.file(QStringLiteral("not_a_file.sqlite"));
    ASSERT_TRUE(QDir().mkpath(path));
    AppDatabase db(path);
    ContactsStore store(db);
    ContactsController controller(db, [] { return std::optional<QString>(); });
    PeopleServices services;
    services.contacts = &store;
    services.contactsController = &controller;
    services.clock = std::make_shared<ManualClock>();
    ContactsScreenController screen(services);
    ASSERT_TRUE(spinUntil([&] { return screen.body() != ContactsScreenController::Body::Loading; }));
    EXPECT_EQ(screen.body(), ContactsScreenController::Body::LoadFailed);
    EXPECT_FALSE(screen.errorText().isEmpty());
    EXPECT_EQ(screen.model()->count(), 0);
    runTask(db.close());
}
