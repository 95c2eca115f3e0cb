/*
 * Tests the settings screen and its parts: backups, linked devices, the profile photo, account
 * deletion and the legal pages. The plain rules are checked on values alone; the tests on the
 * `Settings` fixture run whole devices against the local development service. A `Device` builds
 * its controllers on first use over its own scope, and they report into one `TestShell`, so a test
 * reads the outcome from the messages, the copied text and the paths visited. Calls under /_dev
 * make the service fail, stall or list its requests. The backup tests seed a database, then
 * compare the carried columns before and after.
 */
#include "data/local/app_database.h"
#include "conversations/message_payload.h"
#include "features/profile/photo_check.h"
#include "features/settings/backup_controller.h"
#include "features/settings/backup_document.h"
#include "features/settings/delete_account_controller.h"
#include "features/settings/device_list_model.h"
#include "features/settings/legal_pages.h"
#include "features/settings/settings_page_controller.h"
#include "network/api_client.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/shell_services.h"
#include "velmor/crypto/backup_vault.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// The shell's services with a file picker that hands over prepared bytes; keeps what was shown and
// copied.
class TestShell final : public ShellServices {
public:
    TestShell() {
        // The shell listens to its own signal, so a sentence shown by any controller of the device
        // ends up in `messages`, in order.
        connect(this, &ShellServices::transientMessage, this, [this](const QString& t) { messages << t; });
    }
    QStringList messages, copied;
    // What the next pick returns; empty stands for a cancelled picker. It is copied, not consumed,
    // so it stays until a test replaces it.
    std::optional<PickedFile> nextPick;
    void copyText(const QString& text) override { copied << text; }
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder) const override { return {}; }
    // The requested type and extensions are ignored, which lets a test hand over a file that a
    // real picker would have filtered out.
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override {
        std::optional<PickedFile> file = nextPick;
        co_return file;
    }
    QString last() const { return messages.isEmpty() ? QString() : messages.last(); }
};

// One device of the program with its settings screen and its deletion page.
struct Device : SignedInDevice {
    // Declared before the controllers, so it is destroyed after them: they hold a pointer to it.
    TestShell shell;
    QStringList paths;
    std::unique_ptr<SettingsPageController> settings;
    std::unique_ptr<DeleteAccountController> deletion;

    Device(DevService& s, QString folder) : SignedInDevice(s, std::move(folder)) {}
    ~Device() override {
        // Both controllers were built over the scope, which the base class holds, so they have to
        // go before it does.
        settings.reset();
        deletion.reset();
    }
    SettingsShell settingsShell() {
        SettingsShell out;
        out.services = &shell;
        // Navigation is only recorded. The callback captures this device, so the device must stay
        // at its address while a controller lives.
        out.navigate = [this](const QString& p) { paths << p; };
        out.supportEmail = QStringLiteral("help@example.org");
        return out;
    }
    SettingsPageController& screen() {
        // Built on the first call and the same object afterwards, so state such as the link code
        // stays between calls. Signals sent while it is being built cannot be observed by a test.
        if (!settings) settings = std::make_unique<SettingsPageController>(*scope, settingsShell());
        return *settings;
    }
    DeleteAccountController& deletePage() {
        if (!deletion) deletion = std::make_unique<DeleteAccountController>(*scope, settingsShell());
        return *deletion;
    }
    // Throws when nobody is signed in, so a test that signs out or deletes the account takes its
    // copy first.
    Session session() const { return scope->currentSession().value(); }
    AppDatabase& db() { return scope->database(); }
};

QByteArray pngBytes(qsizetype size) {
    // The eight bytes of the PNG signature, then zeros up to exactly `size`, which must be at
    // least 8. It is no real picture, but the type is judged by the leading bytes.
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

class Settings : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, because signing up a device already needs the
    // protocol's library.
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }
    DevService& service = DevService::get();
    TempAppData appData;

    std::unique_ptr<Device> signedUp(const QString& prefix) { return makeDevice<Device>(service, appData, prefix); }
    // A device with a folder of its own and no account yet, ready to be linked. The unique name
    // keeps two devices with the same prefix apart.
    std::unique_ptr<Device> fresh(const QString& prefix) {
        return std::make_unique<Device>(service, deviceFolder(appData, uniqueName(prefix)));
    }
    // Links `fresh` to `owner`'s account with the code its settings screen shows.
    void link(Device& owner, Device& fresh) {
        // The code has to be requested before the payload is read. ASSERT ends just this helper on
        // failure, so callers check the resulting account themselves.
        runTask(owner.screen().requestLinkCode());
        ASSERT_FALSE(owner.screen().linkPayload().isEmpty());
        runTask(fresh.scope->session().linkDeviceByCode(owner.screen().linkPayload()));
        ASSERT_TRUE(fresh.scope->session().isSignedIn());
    }
    QStringList requestsTo(const QString& prefix) {
        QStringList out;
        // The log belongs to the service, not to a device, and holds what came in since it was
        // last cleared; tests clear it before the part they count.
        const OrderedJson log = parseJsonObject(service.devCall("GET", "/_dev/requests")).value();
        for (const auto& r : log["requests"])
            if (fromStd(r["path"].get<std::string>()).startsWith(prefix))
                out << fromStd(r["method"].get<std::string>()) + QLatin1Char(' ') + fromStd(r["path"].get<std::string>());
        return out;
    }
};

// The rows every backup test starts from: two chats, a contact, a hidden message, one that could not
// be opened, and a disappearing one whose time has passed.
void seed(AppDatabase& db, const QDateTime& now) {
    // The conversations go in before the messages that name them.
    auto dm = LocalConversationsCompanion::insert(QStringLiteral("c-dm"), QStringLiteral("dm"));
    dm.peerUserId = std::optional<QString>(QStringLiteral("u-peer"));
    dm.peerUsername = std::optional<QString>(QStringLiteral("peer"));
    runTask(db.localConversations.insert(dm));
    auto group = LocalConversationsCompanion::insert(QStringLiteral("c-group"), QStringLiteral("group"));
    group.title = std::optional<QString>(QStringLiteral("Climbing"));
    runTask(db.localConversations.insert(group));
    auto contact = LocalContactsCompanion::insert(QStringLiteral("u-peer"), QStringLiteral("peer"));
    contact.nickname = QStringLiteral("Pe");
    contact.note = QStringLiteral("met at the wall");
    runTask(db.localContacts.insert(contact));
    // Turns "seconds ago" into a UTC time. The messages get different ages, 300 down to 40
    // seconds, so a mixed-up time would show in the comparison.
    const auto at = [&](qint64 ago) { return now.addSecs(-ago).toUTC(); };
    auto m1 = LocalMessagesCompanion::insert("m-1", "c-dm", "d-peer", "hello", at(300));
    runTask(db.localMessages.insert(m1));
    auto m2 = LocalMessagesCompanion::insert("m-2", "c-dm", "d-me", "hi back", at(200));
    m2.isOutgoing = true;
    // Hidden on this device but not deleted: the flag has to survive a backup and a restore along
    // with the text.
    m2.hiddenLocally = true;
    runTask(db.localMessages.insert(m2));
    // The length is given because these are raw bytes, not text; with the flag below they must be
    // carried unchanged, without any attempt to read them.
    auto m3 = LocalMessagesCompanion::insert("m-3", "c-group", "d-x", QByteArray("\x01\x02\x03", 3), at(100));
    m3.decryptFailed = true;
    runTask(db.localMessages.insert(m3));
    const QByteArray later = DisappearingPayload::encodeText(QStringLiteral("for an hour"), now.toSecsSinceEpoch() + 3600, std::nullopt);
    runTask(db.localMessages.insert(LocalMessagesCompanion::insert("m-4", "c-group", "d-me", later, at(50))));
    // The expiry stands inside the payload, not in a column. This one ran out 10 seconds before
    // `now`, so the table holds five messages and a backup of it four.
    const QByteArray gone = DisappearingPayload::encodeText(QStringLiteral("gone"), now.toSecsSinceEpoch() - 10, std::nullopt);
    runTask(db.localMessages.insert(LocalMessagesCompanion::insert("m-expired", "c-dm", "d-peer", gone, at(40))));
}

// What a restore must bring back of a row (the columns the backup carries).
struct CarriedMessage {
    // Columns missing here, such as pendingCloudUpload, are not part of the backup; adding one
    // would make a correct restore look wrong.
    QString id, conversationId, sender;
    QByteArray payload;
    bool decryptFailed, isOutgoing, hidden;
    // Compared as milliseconds since the epoch, so two times that are equal but held in different
    // time zones still match.
    qint64 createdMs;
    bool operator==(const CarriedMessage&) const = default;
};
std::vector<CarriedMessage> carried(AppDatabase& db) {
    std::vector<CarriedMessage> out;
    for (const LocalMessage& m : runTask(db.localMessages.select()))
        out.push_back({m.id, m.conversationId, m.senderDeviceId, m.payload, m.decryptFailed, m.isOutgoing, m.hiddenLocally,
                       m.createdAt.toMSecsSinceEpoch()});
    // The select asks for no order, so both sides are sorted by id before they are compared.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

QStringList ids(const std::vector<CarriedMessage>& rows) {
    QStringList out;
    for (const auto& r : rows) out << r.id;
    return out;
}

}  // namespace

TEST(BackupDocument, KeepsTheMemberOrderAndLeavesExpiredMessagesOut) {
    // A fixed time makes the output exact: a message 60 seconds older must be written as
    // 09:29:00.000Z.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-08-25T09:30:00.000Z"), Qt::ISODateWithMs);
    BackupRows rows;
    LocalConversation c;
    c.id = QStringLiteral("c-1");
    c.type = QStringLiteral("dm");
    rows.conversations.push_back(c);
    LocalMessage kept;
    kept.id = QStringLiteral("m-1");
    kept.conversationId = QStringLiteral("c-1");
    kept.senderDeviceId = QStringLiteral("d");
    kept.payload = "hi";
    kept.createdAt = now.addSecs(-60);
    LocalMessage expired = kept;
    expired.id = QStringLiteral("m-2");
    // Expired by a single second, close to the boundary.
    expired.payload = DisappearingPayload::encodeText(QStringLiteral("x"), now.toSecsSinceEpoch() - 1, std::nullopt);
    // Copied from the expired message with the same payload, so decryptFailed is what makes the
    // difference between being kept and being left out.
    LocalMessage unreadable = expired;
    unreadable.id = QStringLiteral("m-3");
    unreadable.decryptFailed = true;  // ciphertext: no expiry can be read from it
    rows.messages = {kept, expired, unreadable};

    const OrderedJson doc = buildBackupDocument(QStringLiteral("u-1"), rows, now);
    // Compared as bytes, not as parsed JSON, because the order of the members counts here. The
    // text "hi" appears as aGk=, and the missing title and peer are written as null rather than
    // dropped.
    EXPECT_EQ(toJsonBytes(doc),
              QByteArray(R"({"version":3,"user_id":"u-1","conversations":[{"id":"c-1","type":"dm","title":null,)"
                         R"("peer_user_id":null,"peer_username":null}],"contacts":[],"messages":[{"id":"m-1",)"
                         R"("conversation_id":"c-1","sender_device_id":"d","payload_b64":"aGk=","decrypt_failed":false,)"
                         R"("is_outgoing":false,"hidden_locally":false,"created_at":"2026-08-25T09:29:00.000Z"},)"
                         R"({"id":"m-3","conversation_id":"c-1","sender_device_id":"d","payload_b64":")") +
                  encodeBase64(unreadable.payload).toLatin1() +
                  QByteArray(R"(","decrypt_failed":true,"is_outgoing":false,"hidden_locally":false,)"
                             R"("created_at":"2026-08-25T09:29:00.000Z"}]})"));
}

TEST(BackupDocument, RefusesAnotherAccountAnUnknownVersionAndWrongTypesBeforeWriting) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto doc = [](const char* json) { return parseJsonObject(QByteArray(json)).value(); };
    // A missing user_id counts as another account, and a missing version or the text "3" as an
    // unknown one. The type checks reach into the elements: an id of 7 or an is_outgoing of 1 is
    // refused, not converted.
    struct Case {
        const char* json;
        QString failure;
    } cases[] = {
        {R"({"version":3,"user_id":"u-2","conversations":[{"id":"c"}]})", "this backup belongs to another account"},
        {R"({"version":3,"conversations":[{"id":"c"}]})", "this backup belongs to another account"},
        {R"({"version":2,"user_id":"u-1","conversations":[{"id":"c"}]})", "this backup’s version is not one this app can read"},
        {R"({"version":"3","user_id":"u-1"})", "this backup’s version is not one this app can read"},
        {R"({"user_id":"u-1"})", "this backup’s version is not one this app can read"},
        {R"({"version":3,"user_id":"u-1","conversations":{}})", "backup member \"conversations\" is not a list"},
        {R"({"version":3,"user_id":"u-1","conversations":[{"id":7}]})", "backup member \"id\" is not text"},
        {R"({"version":3,"user_id":"u-1","messages":[{"id":"m","conversation_id":"c","payload_b64":"aGk=","is_outgoing":1}]})",
         "backup member \"is_outgoing\" is not true or false"},
        {R"({"version":3,"user_id":"u-1","messages":[{"id":"m","conversation_id":"c","payload_b64":"a*k="}]})",
         "backup member \"payload_b64\" is not valid Base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Planning takes no database, so whatever throws here has written nothing.
        const auto failure = thrownBy<FormatError>([&] { planBackupRestore(doc(c.json), QStringLiteral("u-1"), now); });
        ASSERT_TRUE(failure);
        // The whole sentence is compared because the restore shows it to the person behind
        // "Restore failed: ".
        EXPECT_EQ(failure->messageText(), c.failure);
    }
    // Skips and defaults: an element without an id still counts; a message without a time or sender.
    const BackupRestorePlan plan = planBackupRestore(
        doc(R"({"version":3,"user_id":"u-1","conversations":[{"type":"group"},{"id":"c-1"},5],)"
            R"("messages":[{"id":"m-1","conversation_id":"c-1","payload_b64":"aGk="},{"id":"m-2","conversation_id":"c-1"}],)"
            R"("contacts":[{"user_id":"u-9"},{"user_id":"u-8","username":"eight"}]})"),
        QStringLiteral("u-1"), now);
    // All three elements are counted, the one without an id and the bare 5 among them, but only
    // c-1 becomes a row.
    EXPECT_EQ(plan.conversationElements, 3);
    ASSERT_EQ(plan.conversations.size(), 1u);
    // The element c-1 names no type, so it becomes a direct chat.
    EXPECT_EQ(plan.conversations[0].type.value(), QStringLiteral("dm"));
    // Message m-2 has no payload and is skipped.
    ASSERT_EQ(plan.messages.size(), 1u);
    EXPECT_EQ(plan.messages[0].senderDeviceId.value(), QStringLiteral("restored"));
    EXPECT_EQ(plan.messages[0].payload.value(), QByteArray("hi"));
    // Without a time of its own the message takes the `now` given to the plan.
    EXPECT_EQ(plan.messages[0].createdAt.value(), now);
    // Contact u-9 has no username and is skipped; u-8 stays.
    ASSERT_EQ(plan.contacts.size(), 1u);
}

TEST(SettingsRules, LinkLifetimeEncryptionIdAndPhotoType) {
    // Below 60 the label is in seconds; from there it is minutes rounded to the nearest, halves
    // up: 90 s is 1.5 and gives 2, 149 s is 2.48 and gives 2, 150 s is 2.5 and gives 3.
    const std::pair<qint64, const char*> lifetimes[] = {{45, "45s"}, {59, "59s"}, {60, "1 min"}, {90, "2 min"},
                                                        {149, "2 min"}, {150, "3 min"}, {300, "5 min"}};
    for (auto [seconds, label] : lifetimes) EXPECT_EQ(SettingsPageController::lifetimeLabel(seconds), QString::fromUtf8(label));
    // SHA-256 of 32 zero bytes, Base64, first 24 characters.
    EXPECT_EQ(SettingsPageController::encryptionIdOf(QByteArray(32, '\0')), QStringLiteral("Zmh6rfhivXdsj8GLjp+OIAiX"));
    // A photo is a PNG, a JPEG or a WebP by its bytes; a GIF, a BMP or an SVG is not one.
    EXPECT_EQ(imageContentType(pngBytes(64)), QStringLiteral("image/png"));
    // The length is passed because the bytes contain a zero, where a plain C string would end.
    EXPECT_EQ(imageContentType(QByteArray("\xff\xd8\xff\xe0\x00\x10JFIF", 10)), QStringLiteral("image/jpeg"));
    EXPECT_EQ(imageContentType(QByteArray("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)), QStringLiteral("image/webp"));
    EXPECT_EQ(imageContentType(QByteArray("GIF89a\x01\x00\x01\x00", 10)), std::nullopt);
    EXPECT_EQ(imageContentType(QByteArray("BM\x3a\x00\x00\x00", 6)), std::nullopt);
    EXPECT_EQ(imageContentType(QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")), std::nullopt);
}

TEST(DeviceList, ChangesOneRowAtATime) {
    DeviceListModel model;
    // In this mode the tester aborts the program when the model breaks the rules of
    // QAbstractItemModel, such as a row count that does not fit the signals sent.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    using Row = DeviceListModel::Row;
    // A log of the model's signals: "+1" is an insert at row 1, "-1" a removal there, "~1:1" a
    // change of row 1 with one role. Only the first row of a range is noted, so an insert of two
    // rows at once would show as one entry.
    QStringList events;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int a, int) { events << QStringLiteral("+%1").arg(a); });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int a, int) { events << QStringLiteral("-%1").arg(a); });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex&, const QList<int>& roles) {
        events << QStringLiteral("~%1:%2").arg(a.row()).arg(roles.size());
    });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { events << QStringLiteral("reset"); });
    const Row a{"a", "laptop", true, "This device"}, b{"b", "desk", false, "Last seen just now"}, c{"c", "old", false, "Not seen recently"};
    model.apply({a, b});
    EXPECT_EQ(events, (QStringList{"+0", "+1"}));
    events.clear();
    Row b2 = b;
    // Just the subtitle differs, so the change must name one role; a view then repaints that and
    // nothing else.
    b2.subtitle = QStringLiteral("Last seen 5 minutes ago");
    model.apply({a, b2, c});
    EXPECT_EQ(events, (QStringList{"~1:1", "+2"}));
    events.clear();
    model.apply({a, b2, c});
    // Applying the same rows again must send no signal at all.
    EXPECT_TRUE(events.isEmpty());
    model.apply({c, a});
    // From a, b, c to c, a: removing b leaves a, c; removing c, now at row 1, leaves a; c is then
    // inserted at row 0. A row that moves is thus removed and inserted, while a keeps its place in
    // the view.
    EXPECT_EQ(events, (QStringList{"-1", "-1", "+0"}));
    EXPECT_EQ(model.rows(), (std::vector<Row>{c, a}));
    events.clear();
    model.apply({});
    // Emptied from the end, so the rows still to be removed keep their numbers.
    EXPECT_EQ(events, (QStringList{"-1", "-0"}));
}

TEST(DeleteAccountRules, TheTypedFormAndWhiteSpace) {
    const QString username = QStringLiteral("alice_01");
    // Outer white space goes, then one leading @, and the case is ignored: "  @Alice_01 " becomes
    // alice_01.
    for (const char* typed : {"@alice_01", "ALICE_01", "alice_01", "  @Alice_01 "})
        EXPECT_EQ(DeleteAccountController::typedForm(QString::fromUtf8(typed)), username) << typed;
    // Only one @ is taken off, and a space after it is part of the name, so "@@alice_01" and "@
    // alice_01" do not match.
    for (const char* typed : {"alice_0", "alice_01x", "@@alice_01", "@ alice_01"})
        EXPECT_NE(DeleteAccountController::typedForm(QString::fromUtf8(typed)), username) << typed;
    // Unlike typedForm this also removes white space inside the text, including the no-break space
    // and the em space, which pasted text may bring along.
    EXPECT_EQ(DeleteAccountController::withoutWhiteSpace(QStringLiteral("ali ce\t_0\u00a01\u2003")), QStringLiteral("alice_01"));
}

TEST(LegalPages, BothTextsLoadAndBackGoesToTheOpenerOrToSignIn) {
    const LegalText privacy = loadLegalText(QStringLiteral("privacy"));
    EXPECT_EQ(privacy.title, QStringLiteral("Privacy policy"));
    EXPECT_EQ(privacy.updated, QStringLiteral("Last updated 25 August 2026"));
    // The counts are fixed here, so adding or removing a section of a text means changing this
    // test too. ASSERT also keeps the later checks off an incomplete list.
    ASSERT_EQ(privacy.sections.size(), 14);
    QStringList headings;
    for (const QVariant& s : privacy.sections) headings << s.toMap().value("heading").toString();
    EXPECT_EQ(headings.mid(0, 5), (QStringList{"Who we are", "What we never see", "Account information", "Delivery metadata",
                                               "Apple, Google, and Microsoft"}));
    const LegalText terms = loadLegalText(QStringLiteral("terms"));
    ASSERT_EQ(terms.sections.size(), 9);
    EXPECT_TRUE(terms.updated.startsWith(QStringLiteral("Last updated 25 August 2026 · Full copy: https://")));
    for (const LegalText* t : {&privacy, &terms})
        for (const QVariant& s : t->sections) EXPECT_FALSE(s.toMap().value("body").toString().isEmpty());

    QStringList went;
    LegalPageController page;
    page.setNavigate([&](const QString& p) { went << p; });
    page.back();
    // The way back is remembered outside the page and used once: the first back() finds nothing
    // and goes to /auth, the second goes to /settings, and the third finds it used up and goes to
    // /auth again.
    rememberLegalReturn(QStringLiteral("/settings"));
    page.back();
    page.back();
    EXPECT_EQ(went, (QStringList{"/auth", "/settings", "/auth"}));
}

TEST_F(Settings, ExportWipeRestoreOnAFreshProfileOfTheSameAccount) {
    auto ana = signedUp(QStringLiteral("ana"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    seed(ana->db(), now);
    // Taken before the export: the reference for what the second device must hold in the end.
    const std::vector<CarriedMessage> before = carried(ana->db());

    BackupController& backup = *ana->screen().backup();
    // Seven characters, one short of the limit; the export below passes with eight. The refusal
    // must come before anything is uploaded.
    runTask(backup.exportBackup(QStringLiteral("1234567")));
    EXPECT_EQ(ana->shell.last(), QStringLiteral("Passphrase must be at least 8 characters"));
    EXPECT_TRUE(runTask(ana->scope->apiClient().listBackups(ana->session())).isEmpty());
    // The key derivation runs off the UI thread: the event loop keeps turning while the progress
    // says so.
    QStringList phases;
    int ticksWhileSealing = 0;
    QObject::connect(&backup, &BackupController::progressChanged, [&] { phases << backup.progressText(); });
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Counts timer ticks during the sealing phase alone. If the key were derived on this
        // thread, the timer could not fire and the count would stay 0.
        if (backup.progressText() == QStringLiteral("Encrypting backup…")) ++ticksWhileSealing;
    });
    ticker.start(1);
    runTask(backup.exportBackup(QStringLiteral("12345678")));
    ticker.stop();
    // The empty text at the end is part of the contract: it tells the screen that the work is
    // over.
    EXPECT_EQ(phases, (QStringList{"Reading this device’s chats…", "Encrypting backup…", "Uploading backup…", ""}));
    EXPECT_GT(ticksWhileSealing, 0);
    ASSERT_TRUE(ana->shell.last().startsWith(QStringLiteral("Backup uploaded ("))) << ana->shell.last().toStdString();
    EXPECT_TRUE(ana->shell.last().endsWith(QStringLiteral(" bytes). Keep your passphrase — the server cannot recover it.")));
    EXPECT_FALSE(backup.busy());
    // Waited for rather than read at once: the count of backups comes from the service, and this
    // loop gives that answer time to arrive.
    ASSERT_TRUE(spinUntil([&] { return backup.statusText().startsWith(QStringLiteral("1 backup on the server")); }))
        << backup.statusText().toStdString();

    // The same account on a fresh profile: link from Ana's QR code, then restore.
    auto second = fresh(QStringLiteral("ana2"));
    link(*ana, *second);
    EXPECT_EQ(second->session().userId, ana->session().userId);
    // Linking gives the device the account but no history, so whatever is found later came from
    // the restore.
    EXPECT_TRUE(runTask(second->db().localMessages.select()).empty());

    QVariantList choices;
    BackupController& restore = *second->screen().backup();
    // The controller does not choose a backup itself. It sends the list with this signal, and the
    // caller comes back with an id and a passphrase.
    QObject::connect(&restore, &BackupController::restoreChoiceRequested, [&](const QVariantList& c) { choices = c; });
    runTask(restore.listForRestore());
    ASSERT_EQ(choices.size(), 1);
    const QString backupId = choices[0].toMap().value("id").toString();
    EXPECT_TRUE(choices[0].toMap().value("label").toString().startsWith(backupId.left(8) + QStringLiteral("… · ")));
    runTask(restore.restoreBackup(backupId, QStringLiteral("12345678")));
    // Four messages, not five: m-expired was left out when the backup was made.
    EXPECT_EQ(second->shell.last(), QStringLiteral("Restored 2 conversation(s) and 4 message(s). Media blobs re-download "
                                                   "when opened if still on server."));
    std::vector<CarriedMessage> expected = before;
    std::erase_if(expected, [](const CarriedMessage& m) { return m.id == QLatin1String("m-expired"); });
    EXPECT_EQ(carried(second->db()), expected);
    EXPECT_EQ(ids(carried(second->db())), (QStringList{"m-1", "m-2", "m-3", "m-4"}));
    const auto group = runTask(second->db().localConversations.selectByKey(QStringLiteral("c-group")));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->title, QStringLiteral("Climbing"));
    // The backup carries no transport hint, so a conversation the restore creates gets "cloud".
    EXPECT_EQ(group->transportHint, QStringLiteral("cloud"));
    const auto contact = runTask(second->db().localContacts.selectByKey(QStringLiteral("u-peer")));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->note, QStringLiteral("met at the wall"));

    // Again: one row per id; what the backup does not carry stays as it was.
    auto pending = LocalMessagesCompanion();
    // Set on a column the backup does not carry. A restore that replaced the whole row, rather
    // than updating the carried columns, would lose it; the hint below checks the same for a
    // conversation.
    pending.pendingCloudUpload = true;
    runTask(second->db().localMessages.update(LocalMessagesTable::id.eq(QStringLiteral("m-1")), pending));
    auto hint = LocalConversationsCompanion();
    hint.transportHint = QStringLiteral("nearby");
    runTask(second->db().localConversations.update(LocalConversationsTable::id.eq(QStringLiteral("c-dm")), hint));
    runTask(restore.restoreBackup(backupId, QStringLiteral("12345678")));
    EXPECT_EQ(carried(second->db()), expected);
    EXPECT_TRUE(runTask(second->db().localMessages.selectByKey(QStringLiteral("m-1")))->pendingCloudUpload);
    EXPECT_EQ(runTask(second->db().localConversations.selectByKey(QStringLiteral("c-dm")))->transportHint, QStringLiteral("nearby"));
}

TEST_F(Settings, AWrongPassphraseAnotherAccountsDocumentAndATruncatedFileChangeNothing) {
    auto ben = signedUp(QStringLiteral("ben"));
    const Session s = ben->session();
    ApiClient& api = ben->scope->apiClient();
    crypto::BackupVault vault;
    // Reserves a slot for the exact size and fills it with any bytes, so a damaged file lies on
    // the server like a proper backup and the refusal has to come from the restoring device.
    const auto upload = [&](const QByteArray& bytes) {
        const BackupUploadIntent intent = runTask(api.backupUploadIntent(s, bytes.size()));
        runTask(api.putBackupContent(s, intent.backupId, bytes));
        return intent.backupId;
    };
    // Sealed with the passphrase that the restore will use, so the vault opens and it is the
    // document inside that is refused.
    const auto sealed = [&](const char* json) {
        return runTask(vault.seal(parseJsonObject(QByteArray(json)).value(), QStringLiteral("correct horse"))).encode();
    };
    // The account's id is known only at run time, so this document is put together around it.
    const QString own = QStringLiteral(R"({"version":3,"user_id":")") + s.userId +
                        QStringLiteral(R"(","conversations":[{"id":"c-new"}],"messages":[{"id":"m-new","conversation_id":"c-new","payload_b64":"aGk="}]})");
    const QByteArray good = runTask(vault.seal(parseJsonObject(own.toUtf8()).value(), QStringLiteral("correct horse"))).encode();

    // What is there before stays exactly as it is.
    seed(ben->db(), QDateTime::currentDateTimeUtc());
    const std::vector<CarriedMessage> before = carried(ben->db());
    const auto conversationsBefore = runTask(ben->db().localConversations.select());

    struct Case {
        // `sentence` is the start of the expected message. Where the vault itself refuses, just
        // the prefix is fixed. The document of "unknown version" also names a foreign account, yet
        // the version is what is reported, so that is checked first.
        QString name, backupId, passphrase, sentence;
    } cases[] = {
        {"wrong passphrase", upload(good), "wrong horse", "Restore failed: "},
        {"another account", upload(sealed(R"({"version":3,"user_id":"someone-else","conversations":[{"id":"c-x"}]})")),
         "correct horse", "Restore failed: this backup belongs to another account"},
        {"unknown version", upload(sealed(R"({"version":4,"user_id":"x","conversations":[{"id":"c-x"}]})")), "correct horse",
         "Restore failed: this backup’s version is not one this app can read"},
        {"truncated", upload(good.left(good.size() - 40)), "correct horse", "Restore failed: "},
        {"cut to its header", upload(good.left(10)), "correct horse", "Restore failed: "},
    };
    BackupController& restore = *ben->screen().backup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ben->shell.messages.clear();
        runTask(restore.restoreBackup(c.backupId, c.passphrase));
        // One message per attempt: a failure is told once and no success follows it.
        ASSERT_EQ(ben->shell.messages.size(), 1);
        EXPECT_TRUE(ben->shell.last().startsWith(c.sentence)) << ben->shell.last().toStdString();
        // A reason must stand behind the prefix, even where its wording is not fixed.
        EXPECT_GT(ben->shell.last().size(), QStringLiteral("Restore failed: ").size());
        EXPECT_EQ(carried(ben->db()), before);
        // Whole rows are compared here, so a change in a column that the backup does not carry
        // would show as well.
        EXPECT_EQ(runTask(ben->db().localConversations.select()), conversationsBefore);
    }
    // The good one, for contrast, writes.
    runTask(restore.restoreBackup(upload(good), QStringLiteral("correct horse")));
    // 45 is the length of the expected text with its last space; the advice about media that
    // follows is not compared. This restore also shows that the cases above failed for their own
    // reasons.
    EXPECT_EQ(ben->shell.last().left(45), QStringLiteral("Restored 1 conversation(s) and 1 message(s). "));
    EXPECT_TRUE(runTask(ben->db().localMessages.selectByKey(QStringLiteral("m-new"))).has_value());
}

TEST_F(Settings, NoReadyBackupIsSaidAndNothingIsAsked) {
    auto cy = signedUp(QStringLiteral("cy"));
    BackupController& backup = *cy->screen().backup();
    // Connected before the listing runs, so a request for a choice could not be missed.
    QSignalSpy asked(&backup, &BackupController::restoreChoiceRequested);
    // A slot the service granted but that never got its content is not ready.
    runTask(cy->scope->apiClient().backupUploadIntent(cy->session(), 100));
    runTask(backup.listForRestore());
    EXPECT_EQ(cy->shell.last(), QStringLiteral("No ready backups on server"));
    EXPECT_EQ(asked.count(), 0);
}

TEST_F(Settings, LinkedDevicesAreListedAndAnotherCanBeRevoked) {
    auto dan = signedUp(QStringLiteral("dan"));
    SettingsPageController& screen = dan->screen();
    QAbstractItemModelTester tester(screen.devices(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The bindings are fetched after the screen is built, so the test first waits until they are
    // no longer loading.
    ASSERT_TRUE(spinUntil([&] { return screen.bindingsState() != SettingsPageController::Bindings::Loading; }));
    EXPECT_EQ(screen.bindingsState(), SettingsPageController::Bindings::List);
    EXPECT_EQ(screen.bindings().value(0).toMap().value("subtitle"), QStringLiteral("Email"));
    // The ellipsis is shown until the identity key has been read; without the wait the length
    // check below would see that one character.
    ASSERT_TRUE(spinUntil([&] { return screen.encryptionId() != QStringLiteral("…"); }));
    EXPECT_EQ(screen.encryptionId().size(), 24);
    EXPECT_EQ(screen.encryptionId(), SettingsPageController::encryptionIdOf(runTask(dan->scope->identityKeystore().publicKeyBytes())));

    QSignalSpy sheet(&screen, &SettingsPageController::linkSheetRequested);
    // With a count of 1 just the next request for a code fails, and the one after it goes through.
    service.devCall("POST", "/_dev/fail", OrderedJson{{"path", "/v1/devices/link-code"}, {"status", 503}, {"count", 1}});
    runTask(screen.requestLinkCode());
    EXPECT_EQ(sheet.count(), 0);
    EXPECT_TRUE(dan->shell.last().startsWith(QStringLiteral("Couldn’t create a link code. "))) << dan->shell.last().toStdString();
    // Something must follow the fixed sentence, so the person also learns a reason.
    EXPECT_GT(dan->shell.last().size(), QStringLiteral("Couldn’t create a link code. ").size());
    // A failure has to clear this flag, or the screen would stay in its linking state.
    EXPECT_FALSE(screen.linking());
    runTask(screen.requestLinkCode());
    EXPECT_EQ(sheet.count(), 1);
    EXPECT_TRUE(screen.linkPayload().startsWith(QStringLiteral("velmor:link:")));
    EXPECT_TRUE(screen.linkText().contains(QStringLiteral("It expires in about 5 min.")));
    screen.copyLinkCode();
    EXPECT_EQ(dan->shell.copied.value(0), screen.linkPayload());
    EXPECT_EQ(dan->shell.last(), QStringLiteral("Link code copied"));

    auto second = fresh(QStringLiteral("dan2"));
    // Uses the code already on the screen. The fixture's link() would ask for a new one and open
    // the sheet again.
    runTask(second->scope->session().linkDeviceByCode(screen.linkPayload()));
    ASSERT_TRUE(second->scope->session().isSignedIn());
    EXPECT_EQ(second->session().userId, dan->session().userId);

    // Row by row: the second device is one insert, nothing is reset.
    QSignalSpy inserted(screen.devices(), &QAbstractItemModel::rowsInserted);
    // Both spies are created after the first load, so they count what the second device changes
    // and nothing earlier.
    QSignalSpy reset(screen.devices(), &QAbstractItemModel::modelReset);
    runTask(screen.loadProfile());
    const auto& devices = screen.devices()->rows();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    QString otherId;
    for (const auto& d : devices) {
        // The order of the rows is not assumed; the other device is found by not being the current
        // one.
        if (d.current) EXPECT_EQ(d.subtitle, QStringLiteral("This device"));
        else otherId = d.deviceId;
    }
    ASSERT_FALSE(otherId.isEmpty());
    QSignalSpy confirm(&screen, &SettingsPageController::revokeConfirmRequested);
    screen.askRevoke(dan->session().deviceId);  // the current device has no revoke
    EXPECT_EQ(confirm.count(), 0);
    screen.askRevoke(otherId);
    // ASSERT, because the next lines index the first recorded signal. Its second argument is the
    // question shown to the person.
    ASSERT_EQ(confirm.count(), 1);
    EXPECT_TRUE(confirm[0][1].toString().startsWith(QStringLiteral("Revoke “")));
    EXPECT_TRUE(confirm[0][1].toString().endsWith(QStringLiteral("”? It will need to link again.")));
    QSignalSpy removed(screen.devices(), &QAbstractItemModel::rowsRemoved);
    // Refused: the sentence, and the list stays.
    service.devCall("POST", "/_dev/fail", OrderedJson{{"path", "/v1/devices/"}, {"method", "DELETE"}, {"status", 500}, {"count", 1}});
    dan->shell.messages.clear();
    runTask(screen.revokeDevice(otherId));
    EXPECT_EQ(dan->shell.messages.size(), 1);
    // The row may go only once the service has agreed; removing it early would show a device as
    // revoked that still has access.
    EXPECT_EQ(screen.devices()->rowCount(), 2);
    // The prepared failure was used up by the attempt above, so this one reaches the service and
    // one row is removed.
    runTask(screen.revokeDevice(otherId));
    EXPECT_EQ(screen.devices()->rowCount(), 1);
    EXPECT_EQ(removed.count(), 1);
    // Revoking from here does not by itself take the stored session away from the other device.
    EXPECT_EQ(runTask(second->scope->apiClient().loadSession()).has_value(), true);
}

TEST_F(Settings, ProfilePhotoLimitIsCheckedBeforeAnyRequestAndTheTypeComesFromTheBytes) {
    auto eve = signedUp(QStringLiteral("eve"));
    SettingsPageController& screen = eve->screen();
    // Clears the log of the sign-up, so that the avatar requests counted below belong to this part
    // of the test.
    service.devCall("DELETE", "/_dev/requests");
    // One byte over the limit.
    eve->shell.nextPick = PickedFile{QStringLiteral("big.png"), {}, pngBytes(SettingsPageController::kMaxPhotoBytes + 1)};
    runTask(screen.pickAndUploadPhoto());
    EXPECT_TRUE(eve->shell.last().startsWith(QStringLiteral("Profile photo must be under "))) << eve->shell.last().toStdString();
    eve->shell.nextPick = PickedFile{QStringLiteral("empty.png"), {}, QByteArray()};
    runTask(screen.pickAndUploadPhoto());
    EXPECT_EQ(eve->shell.last(), QStringLiteral("could not read image"));
    // The name says PNG but the bytes do not, and the bytes decide.
    eve->shell.nextPick = PickedFile{QStringLiteral("picture.png"), {}, QByteArray("<svg/>")};
    runTask(screen.pickAndUploadPhoto());
    EXPECT_EQ(eve->shell.last(), QStringLiteral("could not read image"));
    // A real picture of a kind the service does not take is told which kinds it takes; the size is
    // judged before the kind.
    const struct {
        // The last entry is both too large, at 6 bytes over the limit, and of a refused kind, so
        // its sentence shows which check comes first.
        const char* name;
        QByteArray bytes;
        const char* sentence;
    } kinds[] = {
        {"anim.gif", QByteArray("GIF89a") + QByteArray(64, '\0'), "Use JPEG, PNG, or WebP"},
        {"scan.bmp", QByteArray("BM") + QByteArray(12, '\0') + QByteArray("\x28\0\0\0", 4) + QByteArray(48, '\0'),
         "Use JPEG, PNG, or WebP"},
        {"huge.gif", QByteArray("GIF89a") + QByteArray(SettingsPageController::kMaxPhotoBytes, '\0'),
         "Profile photo must be under 2 MB"},
    };
    for (const auto& k : kinds) {
        eve->shell.nextPick = PickedFile{QString::fromLatin1(k.name), {}, k.bytes};
        runTask(screen.pickAndUploadPhoto());
        EXPECT_EQ(eve->shell.last(), QString::fromUtf8(k.sentence)) << k.name;
    }
    // None of the refused files may have reached the service, not even as a request that it turned
    // down.
    EXPECT_TRUE(requestsTo(QStringLiteral("/v1/me/avatar")).isEmpty());

    // Exactly the limit passes; a PNG named .jpg is sent as what it is.
    eve->shell.nextPick = PickedFile{QStringLiteral("holiday.JPG"), {}, pngBytes(SettingsPageController::kMaxPhotoBytes)};
    runTask(screen.pickAndUploadPhoto());
    EXPECT_EQ(eve->shell.last(), QStringLiteral("Profile photo updated"));
    // The list holds exactly one upload, the accepted one.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/me/avatar")), QStringList{"PUT /v1/me/avatar"});
    // The profile is fetched again after the change.
    EXPECT_TRUE(spinUntil([&] { return screen.hasPhoto(); }));
    EXPECT_EQ(screen.photoSubtitle(), QStringLiteral("Tap to change or remove"));
    const auto avatar = runTask(eve->scope->apiClient().fetchUserAvatar(eve->session(), eve->session().userId));
    ASSERT_TRUE(avatar);
    // Read back from the service, so the picture arrived at its full length.
    EXPECT_EQ(avatar->size(), SettingsPageController::kMaxPhotoBytes);

    // Cancelling the picker says nothing.
    eve->shell.messages.clear();
    eve->shell.nextPick.reset();
    runTask(screen.pickAndUploadPhoto());
    EXPECT_TRUE(eve->shell.messages.isEmpty());
}

TEST_F(Settings, AccountDeletionWipesOnlyAfterTheServiceAccepted) {
    auto fay = signedUp(QStringLiteral("fay"));
    seed(fay->db(), QDateTime::currentDateTimeUtc());
    // Copied now, since session() would throw once the account is gone.
    const Session s = fay->session();
    const QString seedKey = fay->scope->scopedKey(QStringLiteral("velmor.identity.seed"));
    // The secret must be there at first, or finding it gone at the end would prove nothing.
    ASSERT_TRUE(runTask(fay->store->read(seedKey)).has_value());
    DeleteAccountController& page = fay->deletePage();
    EXPECT_EQ(page.fieldLabel(), QStringLiteral("Type @") + s.username + QStringLiteral(" to confirm"));

    // For a name like fay123 this types " @FAY 123". The field drops the white space and keeps the
    // rest, "@FAY123"; the comparison with the name then ignores the @ and the case.
    page.setTyped(QStringLiteral(" @") + s.username.toUpper().left(3) + QStringLiteral(" ") + s.username.toUpper().mid(3));
    EXPECT_EQ(page.typed(), QStringLiteral("@") + s.username.toUpper());
    EXPECT_TRUE(page.canDelete());

    // The service fails: nothing local goes.
    service.devCall("POST", "/_dev/fail",
                    OrderedJson{{"path", "/v1/me"}, {"method", "DELETE"}, {"status", 500},
                                {"body", OrderedJson{{"error", {{"code", "boom"}, {"message", "The service is down"}}}}}, {"count", 1}});
    QSignalSpy busy(&page, &DeleteAccountController::busyChanged);
    runTask(page.deleteNow());
    // Two changes, on and off again: a failure must release the page.
    EXPECT_EQ(busy.count(), 2);
    EXPECT_FALSE(page.busy());
    // The sentence comes from the error body that the service sent, not from a text of the
    // program.
    EXPECT_EQ(fay->shell.last(), QStringLiteral("The service is down"));
    EXPECT_TRUE(fay->paths.isEmpty());
    EXPECT_TRUE(fay->scope->session().isSignedIn());
    // The five seeded messages, the expired one included.
    EXPECT_EQ(runTask(fay->db().localMessages.select()).size(), 5u);
    EXPECT_EQ(runTask(fay->db().localContacts.select()).size(), 1u);
    EXPECT_TRUE(runTask(fay->store->read(seedKey)).has_value());
    // The typed name stays, so the person can try again without typing it anew.
    EXPECT_EQ(page.typed(), QStringLiteral("@") + s.username.toUpper());

    // Accepted: the tables and the secrets go, and the page goes to sign-in. A second press while
    // the first runs does nothing.
    service.devCall("DELETE", "/_dev/requests");
    // Holds the service's answer back, which keeps the deletion running long enough to look at the
    // busy page and press again.
    service.devCall("POST", "/_dev/stall", OrderedJson{{"path", "/v1/me"}, {"method", "DELETE"}, {"seconds", 10}});
    // submit() returns at once and hands back no task, so the end of the work is later recognised
    // by the navigation.
    page.submit();
    EXPECT_TRUE(page.busy());
    EXPECT_FALSE(page.canDelete());
    EXPECT_FALSE(page.fieldEnabled());
    page.submit();
    // Waits until the request has arrived and is being held. Lifting the stall earlier could let
    // the deletion pass before the second press was tested.
    ASSERT_TRUE(spinUntil([&] { return parseJsonObject(service.devCall("GET", "/_dev/stall")).value()["stalled"] == 1; }));
    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return !fay->paths.isEmpty(); }));
    // The whole entry is counted because the prefix /v1/me also matches longer paths such as
    // /v1/me/avatar.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/me")).count(QStringLiteral("DELETE /v1/me")), 1);
    EXPECT_EQ(fay->paths, QStringList{"/auth"});
    EXPECT_FALSE(fay->scope->session().isSignedIn());
    EXPECT_TRUE(runTask(fay->db().localMessages.select()).empty());
    EXPECT_TRUE(runTask(fay->db().localConversations.select()).empty());
    EXPECT_TRUE(runTask(fay->db().localContacts.select()).empty());
    // Signing out alone would not show this: the identity seed has to leave the store too.
    EXPECT_FALSE(runTask(fay->store->read(seedKey)).has_value());
}

TEST_F(Settings, SignedOutTheScreenShowsOnlyWhatNeedsNoAccountAndSignOutGoesToSignIn) {
    auto gus = signedUp(QStringLiteral("gus"));
    SettingsPageController& screen = gus->screen();
    EXPECT_TRUE(screen.signedIn());
    EXPECT_EQ(screen.username(), gus->session().username);
    screen.copyUsername();
    EXPECT_EQ(gus->shell.copied.value(0), gus->session().username);
    EXPECT_EQ(gus->shell.last(), QStringLiteral("Copied @") + gus->session().username);
    screen.copySupport();
    EXPECT_EQ(gus->shell.last(), QStringLiteral("Copied help@example.org"));

    // Switched off while the screen still reads the stored value: the older read does not win.
    ASSERT_TRUE(spinUntil([&] { return screen.pushEnabled() && !screen.pushBusy(); }));
    EXPECT_NE(screen.pushSubtitle(), QStringLiteral("Off · alerts never include message text"));
    screen.setPushEnabled(false);
    // The setter returns before the choice is stored. Waiting for both conditions also catches a
    // late read that would switch it on again.
    ASSERT_TRUE(spinUntil([&] { return !screen.pushBusy() && !screen.pushEnabled(); }));
    EXPECT_EQ(screen.pushSubtitle(), QStringLiteral("Off · alerts never include message text"));

    // The picker's index chooses the theme, so the order of its entries must stay: 0 follows the
    // system, and 1 and 2 are the two fixed themes.
    screen.setThemeIndex(2);
    EXPECT_EQ(screen.themeSubtitle(), QStringLiteral("Night sky"));
    screen.setThemeIndex(1);
    EXPECT_EQ(screen.themeSubtitle(), QStringLiteral("Daylight steel"));
    screen.setThemeIndex(0);
    EXPECT_EQ(screen.themeSubtitle(), QStringLiteral("Follow system"));

    runTask(screen.signOutNow());
    EXPECT_EQ(gus->paths, QStringList{"/auth"});
    EXPECT_FALSE(screen.signedIn());
    // The screen object lives on after the sign-out, so it has to empty its list itself; otherwise
    // the devices of the old account would still be shown.
    EXPECT_EQ(screen.devices()->rowCount(), 0);
    QSignalSpy dialog(&screen, &SettingsPageController::displayNameDialogRequested);
    screen.editDisplayName();
    // Without an account there is no name to edit, so the dialog is not requested.
    EXPECT_EQ(dialog.count(), 0);
}
