#include "data/local/app_database.h"
#include "conversations/conversation_prefs.h"
#include "features/chats/typing_signals.h"
#include "conversations/contacts_store.h"
#include "features/conversation/conversation_header_controller.h"
#include "features/conversation/safety_number_source.h"
#include "providers/nearby_identity.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "nearby/nearby_verified_store.h"
#include "conversations/message_payload.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/safety_number.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/text.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

using State = ConversationHeaderController::SafetyState;

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;
    MessagingController& messaging() { return scope->messaging(); }
    Session current() { return scope->session().currentSession().value(); }
    QByteArray ownKey() {
        auto engine = std::dynamic_pointer_cast<crypto::SignalProtocolEngine>(scope->cryptoEngine().state());
        return engine ? engine->identityPublicKey() : QByteArray();
    }
    bool opened(const QString& conversationId, const QByteArray& payload) {
        const auto rows = runTask(scope->database().localMessages.select(
            SqlSelect().where(LocalMessagesTable::conversationId.eq(conversationId))));
        for (const auto& m : rows)
            if (!m.decryptFailed && m.payload == payload) return true;
        return false;
    }
};

// The digits and fingerprint by the independent script, from the two identity keys.
std::pair<QString, QString> scriptNumber(const QByteArray& a, const QByteArray& b) {
    QProcess p;
    p.start(DevService::python(), {QStringLiteral(VELMOR_SAFETY_SCRIPT), encodeBase64(a), encodeBase64(b)});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        ADD_FAILURE() << "the script failed: " << p.readAllStandardError().toStdString();
        return {};
    }
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    const int cut = out.lastIndexOf(QLatin1Char('\n'));
    return {out.left(cut), out.mid(cut + 1)};
}

void insertConversation(ProviderScope& scope, const QString& id, const QString& type, std::optional<QString> title,
                        std::optional<QString> peerUsername, std::optional<QString> peerUserId) {
    std::function<void(Transaction&)> fill = [&](Transaction& tx) {
        LocalConversationsCompanion row;
        row.id = id;
        row.type = type;
        if (title) row.title = *title;
        if (peerUsername) row.peerUsername = *peerUsername;
        if (peerUserId) row.peerUserId = *peerUserId;
        row.transportHint = QStringLiteral("cloud");
        row.updatedAt = QDateTime::currentDateTimeUtc();
        scope.database().localConversations.insert(tx, row);
    };
    runTask(scope.database().transaction(fill));
}

QStringList menuTexts(const ConversationHeaderController& c) {
    QStringList out;
    for (const QVariant& e : c.menuEntries()) out << e.toMap().value(QStringLiteral("text")).toString();
    return out;
}

class ConversationHeader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }

    DevService& service = DevService::get();
    TempAppData appData;

    void TearDown() override { service.devCall("DELETE", QStringLiteral("/_dev/fail")); }

    std::unique_ptr<Device> device(const QString& prefix) {
        auto d = makeDevice<Device>(service, appData, prefix);
        EXPECT_TRUE(eventually([&] { return d->messaging().connected(); }));
        return d;
    }
    // Ana writes to Ben, who opens it: both hold a session; only Ben answers nothing.
    QString exchange(Device& ana, Device& ben) {
        const QString dm = runTask(ana.messaging().startDm(ben.current().username));
        runTask(ana.messaging().sendText(dm, QStringLiteral("hello ben")));
        EXPECT_TRUE(eventually([&] { return ben.opened(dm, "hello ben"); }));
        return dm;
    }
    static void settle(ConversationHeaderController& c) {
        ASSERT_TRUE(eventually([&] { return c.safetyState() != State::Running; }));
    }
};

}  // namespace

TEST_F(ConversationHeader, BothPeopleSeeTheSameNumberAsTheScriptComputesFromTheTwoKeys) {
    auto ana = device("sn_ana"), ben = device("sn_ben");
    const QString dm = exchange(*ana, *ben);
    ConversationHeaderController anaHeader(*ana->scope, dm), benHeader(*ben->scope, dm);
    ASSERT_TRUE(eventually([&] { return anaHeader.row() && benHeader.row(); }));
    EXPECT_EQ(anaHeader.shownTitle(), QStringLiteral("sn_ben"));  // the display name as title
    EXPECT_EQ(benHeader.shownTitle(), QStringLiteral("sn_ana"));

    anaHeader.showSafetyNumber();
    benHeader.showSafetyNumber();
    settle(anaHeader);
    settle(benHeader);
    ASSERT_EQ(anaHeader.safetyState(), State::Done);
    ASSERT_EQ(benHeader.safetyState(), State::Done);
    EXPECT_EQ(anaHeader.safetyDigits(), benHeader.safetyDigits());
    EXPECT_EQ(anaHeader.safetyFingerprint(), benHeader.safetyFingerprint());

    const auto [digits, fingerprint] = scriptNumber(ana->ownKey(), ben->ownKey());
    EXPECT_EQ(anaHeader.safetyDigits(), digits);
    EXPECT_EQ(anaHeader.safetyFingerprint(), fingerprint);
    EXPECT_EQ(anaHeader.safetyText(), QStringLiteral("Compare this number with @") + ben->current().username +
                                          QStringLiteral(" in person. If it matches, you know you’re talking to the right person."));
    const QString qr = anaHeader.safetyQrText();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^velmor:safety:[0-9]{60}$")).match(qr).hasMatch()) << qr.toStdString();
    QString bare = digits;
    bare.remove(QRegularExpression(QStringLiteral("\\s")));
    EXPECT_EQ(qr, QStringLiteral("velmor:safety:") + bare);

    // Closing the sheet drops everything it showed.
    anaHeader.closeSafetyNumber();
    EXPECT_EQ(anaHeader.safetyState(), State::Closed);
    EXPECT_TRUE(anaHeader.safetyQrText().isEmpty());
}

TEST_F(ConversationHeader, AServiceThatSwapsKeysCannotProduceAMatchingNumber) {
    auto ana = device("sw_ana"), ben = device("sw_ben"), mallory = device("sw_mal");
    const QString dm = exchange(*ana, *ben);
    const QString real = crypto::SafetyNumber::fromIdentityKeys(ana->ownKey(), ben->ownKey()).digits;
    // From now on the service hands out Mallory's key for everyone.
    OrderedJson answer = OrderedJson::object();
    answer["identity_key"] = toStd(encodeBase64(mallory->ownKey()));
    OrderedJson rule = OrderedJson::object();
    rule["path"] = "/v1/keys/identity/";
    rule["method"] = "GET";
    rule["status"] = 200;
    rule["body"] = answer;
    service.devCall("POST", QStringLiteral("/_dev/fail"), rule);
    service.devCall("DELETE", QStringLiteral("/_dev/requests"));

    for (Device* side : {ana.get(), ben.get()}) {
        ConversationHeaderController header(*side->scope, dm);
        ASSERT_TRUE(eventually([&] { return header.row().has_value(); }));
        header.showSafetyNumber();
        settle(header);
        ASSERT_EQ(header.safetyState(), State::Done);
        EXPECT_EQ(header.safetyDigits(), real);
        EXPECT_NE(header.safetyDigits(), crypto::SafetyNumber::fromIdentityKeys(side->ownKey(), mallory->ownKey()).digits);
    }
    EXPECT_TRUE(service.logged(QStringLiteral("/v1/keys/identity/") + ben->current().username.toLower()).isEmpty());
    EXPECT_TRUE(service.logged(QStringLiteral("/v1/keys/identity/") + ana->current().username.toLower()).isEmpty());
}

// Before the first message there is no session: the cached bundle's key, else the service's key
// for the username; with neither, the failure sentence.
TEST_F(ConversationHeader, WithoutASessionTheNumberComesFromTheCachedBundleThenTheService) {
    auto ana = device("ns_ana"), ben = device("ns_ben"), cached = device("ns_cch");
    const Session b = ben->current();
    const QByteArray cachedKey = cached->ownKey();
    struct Case {
        const char* name;
        bool withUserId;          // the row knows Ben's user id
        bool bundleByUserId;      // a bundle is cached under Ben's user id
        bool bundleByUsername;    // a bundle is cached under another id, with Ben's username
        bool serviceHasKey;
        std::optional<QByteArray> expectedPeerKey;  // none: the sheet fails
        bool asksService;
    };
    const QByteArray benKey = ben->ownKey();
    const std::vector<Case> cases = {
        {"bundle by user id", true, true, false, true, cachedKey, false},
        // A bundle under the username but another user's id vouches for nobody: the service is asked.
        {"bundle by username, another user's id", true, false, true, true, benKey, true},
        {"bundle by username, row without user id", false, false, true, true, cachedKey, false},
        {"no bundle: the service", true, false, false, true, benKey, true},
        {"no bundle, row without user id: the service", false, false, false, true, benKey, true},
        {"neither", true, false, false, false, std::nullopt, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh device each time: nothing cached from the case before.
        auto side = device("ns_side");
        const QString dm = QStringLiteral("ns-dm-") + QString::number(n++);
        insertConversation(*side->scope, dm, QStringLiteral("dm"), std::nullopt, b.username,
                           k.withUserId ? std::optional<QString>(b.userId) : std::nullopt);
        crypto::PeerPrekeyBundle bundle;
        bundle.userId = k.bundleByUserId ? b.userId : QStringLiteral("someone-else");
        bundle.username = b.username;
        bundle.displayName = b.username;
        bundle.deviceId = b.deviceId;
        bundle.identityKey = cachedKey;
        if (k.bundleByUserId || k.bundleByUsername) runTask(side->scope->sessionStore().savePeerBundle(bundle));
        ASSERT_FALSE(runTask(sessionPeerIdentityKey(*side->scope, b.userId)).has_value());
        if (!k.serviceHasKey) {
            OrderedJson rule = OrderedJson::object();
            rule["path"] = "/v1/keys/identity/";
            rule["method"] = "GET";
            rule["status"] = 404;
            rule["body"] = OrderedJson::object({{"error", "peer identity unavailable"}});
            service.devCall("POST", QStringLiteral("/_dev/fail"), rule);
        }
        service.devCall("DELETE", QStringLiteral("/_dev/requests"));
        ConversationHeaderController header(*side->scope, dm);
        ASSERT_TRUE(eventually([&] { return header.row().has_value(); }));
        header.showSafetyNumber();
        settle(header);
        if (k.expectedPeerKey) {
            ASSERT_EQ(header.safetyState(), State::Done);
            EXPECT_EQ(header.safetyDigits(), crypto::SafetyNumber::fromIdentityKeys(side->ownKey(), *k.expectedPeerKey).digits);
        } else {
            EXPECT_EQ(header.safetyState(), State::Failed);
            EXPECT_EQ(header.safetyText(), QStringLiteral("Couldn’t compute a number for @") + b.username +
                                               QStringLiteral(". Try again after you’ve exchanged a message."));
            EXPECT_TRUE(header.safetyDigits().isEmpty());
        }
        EXPECT_EQ(!service.logged(QStringLiteral("/v1/keys/identity/") + b.username.toLower()).isEmpty(), k.asksService);
        service.devCall("DELETE", QStringLiteral("/_dev/fail"));
    }

    // Once a session exists its key is the one shown, whatever bundle is cached afterwards.
    const QString dm = exchange(*ana, *ben);
    crypto::PeerPrekeyBundle stale;
    stale.userId = b.userId;
    stale.username = b.username;
    stale.displayName = b.username;
    stale.deviceId = b.deviceId;
    stale.identityKey = cachedKey;
    runTask(ana->scope->sessionStore().savePeerBundle(stale));
    ConversationHeaderController header(*ana->scope, dm);
    ASSERT_TRUE(eventually([&] { return header.row().has_value(); }));
    header.showSafetyNumber();
    settle(header);
    ASSERT_EQ(header.safetyState(), State::Done);
    EXPECT_EQ(header.safetyDigits(), crypto::SafetyNumber::fromIdentityKeys(ana->ownKey(), benKey).digits);
}

// Ben's account comes back with another identity (a new install signed in to it) and writes over
// the cloud: Ana's conversation gets the local line right above that message, her in-person
// verification of Ben is gone, and the sheet shows the number of the new key.
TEST_F(ConversationHeader, AChangedIdentityLeavesALineWhereItHappenedAndDropsTheVerification) {
    auto ana = device("ic_ana"), ben = device("ic_ben");
    const Session a = ana->current();
    const Session b = ben->current();
    const QString dm = exchange(*ana, *ben);
    const QByteArray oldKey = ben->ownKey();
    NearbyVerifiedStore& verified = ana->scope->nearbyVerifiedStore();
    runTask(verified.markVerified(b.userId, NearbyVerifiedStore::fingerprintOf(oldKey)));
    ASSERT_TRUE(runTask(verified.isVerified(b.userId, NearbyVerifiedStore::fingerprintOf(oldKey))));

    ben.reset();
    auto again = std::make_unique<Device>(service, deviceFolder(appData, uniqueName(QStringLiteral("ic_ben2"))));
    runTask(again->scope->session().linkDevice(emailProof(again->scope->apiClient(), b.username)));
    ASSERT_TRUE(eventually([&] { return again->messaging().connected(); }));
    const QByteArray newKey = again->ownKey();
    ASSERT_FALSE(newKey.isEmpty());
    ASSERT_NE(newKey, oldKey);
    ASSERT_EQ(again->current().userId, b.userId);
    const QString dm2 = runTask(again->messaging().startDm(a.username));
    ASSERT_EQ(dm2, dm);
    runTask(again->messaging().sendText(dm, QStringLiteral("new computer")));
    ASSERT_TRUE(eventually([&] { return ana->opened(dm, "new computer"); }));

    const auto rows = runTask(ana->scope->database().localMessages.select(
        SqlSelect().where(LocalMessagesTable::conversationId.eq(dm))));
    std::vector<LocalMessage> ordered = rows;  // by time, then as written
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const LocalMessage& x, const LocalMessage& y) { return x.createdAt < y.createdAt; });
    std::vector<QString> kinds;
    for (const LocalMessage& m : ordered)
        kinds.push_back(LocalNotice::isSafetyNumberChanged(m.payload) ? QStringLiteral("line")
                                                                        : QString::fromUtf8(m.payload));
    EXPECT_EQ(kinds, (std::vector<QString>{QStringLiteral("hello ben"), QStringLiteral("line"),
                                            QStringLiteral("new computer")}));
    for (const LocalMessage& m : ordered) {
        if (!LocalNotice::isSafetyNumberChanged(m.payload)) continue;
        EXPECT_FALSE(m.isOutgoing);
        EXPECT_FALSE(m.decryptFailed);
        EXPECT_FALSE(m.pendingCloudUpload);
        EXPECT_FALSE(m.sealedCiphertext.has_value());
    }
    EXPECT_FALSE(runTask(verified.isVerified(b.userId, NearbyVerifiedStore::fingerprintOf(oldKey))));

    ConversationHeaderController header(*ana->scope, dm);
    ASSERT_TRUE(eventually([&] { return header.row().has_value(); }));
    header.showSafetyNumber();
    settle(header);
    ASSERT_EQ(header.safetyState(), State::Done);
    EXPECT_EQ(header.safetyDigits(), crypto::SafetyNumber::fromIdentityKeys(ana->ownKey(), newKey).digits);

    // A message shaped like the line, sealed by Ben, is not stored: only this device writes it.
    auto engine = again->scope->cryptoEngine().state();
    Envelope forged;
    forged.id = QStringLiteral("forged-line");
    forged.senderDeviceId = again->current().deviceId;
    forged.conversationId = dm;
    forged.ciphertext = runTask(engine->encryptDm(LocalNotice::encodeSafetyNumberChanged(), a.userId));
    forged.createdAt = QDateTime::currentDateTimeUtc();
    runTask(ana->messaging().enqueuePersist(IncomingEnvelope{forged, TransportKind::cloud}));
    EXPECT_FALSE(runTask(ana->scope->database().localMessages.selectByKey(QStringLiteral("forged-line"))).has_value());
    const auto after = runTask(ana->scope->database().localMessages.select(
        SqlSelect().where(LocalMessagesTable::conversationId.eq(dm))));
    EXPECT_EQ(after.size(), rows.size());
}

TEST_F(ConversationHeader, TheTwelveSecondLimitFailsTheSheetAndALateNumberIsDropped) {
    auto ana = device("tl_ana"), ben = device("tl_ben");
    const QString dm = exchange(*ana, *ben);
    auto clock = std::make_shared<ManualClock>();
    ConversationHeaderController header(*ana->scope, dm, clock);
    ASSERT_TRUE(eventually([&] { return header.row().has_value(); }));

    // Before its answer arrives (the database is held busy), the limit passes.
    QSemaphore hold;
    auto holding = ana->scope->database().transaction([&hold](Transaction&) { hold.acquire(); });
    header.showSafetyNumber();
    clock->advance(11999ms);
    EXPECT_EQ(header.safetyState(), State::Running);
    clock->advance(1ms);
    EXPECT_EQ(header.safetyState(), State::Failed);
    hold.release();
    runTask(std::move(holding));
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(header.safetyState(), State::Failed);
    EXPECT_TRUE(header.safetyDigits().isEmpty());

    // A sheet closed while its number is computed stays closed; a new one gets its own answer.
    header.showSafetyNumber();
    header.closeSafetyNumber();
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(header.safetyState(), State::Closed);
    header.showSafetyNumber();
    settle(header);
    EXPECT_EQ(header.safetyState(), State::Done);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(ConversationHeader, TitlesStatusLinesAndMenusFollowTheConversation) {
    auto ana = device("hd_ana");
    ProviderScope& scope = *ana->scope;
    insertConversation(scope, QStringLiteral("h-dm"), QStringLiteral("dm"), std::nullopt, QStringLiteral("maya"),
                       QStringLiteral("u-maya"));
    insertConversation(scope, QStringLiteral("h-titled"), QStringLiteral("dm"), QStringLiteral("Maya L."),
                       QStringLiteral("maya"), QStringLiteral("u-maya"));
    insertConversation(scope, QStringLiteral("h-group"), QStringLiteral("group"), QStringLiteral("Climbing"),
                       std::nullopt, QStringLiteral("u-maya"));
    insertConversation(scope, QStringLiteral("h-channel"), QStringLiteral("channel"), QStringLiteral("News"),
                       std::nullopt, std::nullopt);
    insertConversation(scope, QStringLiteral("h-bare"), QStringLiteral("dm"), std::nullopt, std::nullopt, std::nullopt);

    struct Case {
        const char* id;
        const char* title;
        const char* subtitle;
        QStringList menu;
        const char* avatarUser;
    };
    const QStringList both{QStringLiteral("Disappearing messages"), QStringLiteral("Safety number")};
    const QStringList timerOnly{QStringLiteral("Disappearing messages")};
    const Case cases[] = {
        {"h-dm", "maya", "", both, "u-maya"},
        {"h-titled", "Maya L.", "", both, "u-maya"},
        {"h-group", "Climbing", "", timerOnly, ""},
        {"h-channel", "News", "Channel", timerOnly, ""},
        {"h-bare", "Chat", "", both, ""},
        // No row: its type is not known, so the safety entry is offered.
        {"h-missing", "Chat", "", both, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ConversationHeaderController header(scope, QString::fromLatin1(c.id));
        EXPECT_EQ(header.shownTitle(), QStringLiteral("Chat"));  // while the row loads
        spinUntil([] { return false; }, 200ms);
        EXPECT_EQ(header.shownTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(header.subtitle(), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(menuTexts(header), c.menu);
        EXPECT_EQ(header.avatarUserId(), QString::fromLatin1(c.avatarUser));
    }

    // A saved contact's label replaces the one-to-one title, never a group's; the profile sheet
    // still gets the row's title or username.
    ASSERT_TRUE(runTask(scope.contactsController().save(QStringLiteral("u-maya"), QStringLiteral("maya"),
                                                        QStringLiteral("Maya Lindqvist"), QStringLiteral("Climbing Maya"))));
    ConversationHeaderController dm(scope, QStringLiteral("h-dm")), group(scope, QStringLiteral("h-group"));
    ASSERT_TRUE(eventually([&] { return dm.shownTitle() == QStringLiteral("Climbing Maya"); }));
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(group.shownTitle(), QStringLiteral("Climbing"));
    const QVariantMap profile = dm.profileArguments();
    EXPECT_EQ(profile.value(QStringLiteral("title")).toString(), QStringLiteral("maya"));
    EXPECT_EQ(profile.value(QStringLiteral("peerUserId")).toString(), QStringLiteral("u-maya"));
    EXPECT_EQ(profile.value(QStringLiteral("peerUsername")).toString(), QStringLiteral("maya"));
    EXPECT_FALSE(profile.value(QStringLiteral("isGroup")).toBool());
    const QVariantMap groupProfile = group.profileArguments();
    EXPECT_TRUE(groupProfile.value(QStringLiteral("isGroup")).toBool());
    EXPECT_TRUE(groupProfile.value(QStringLiteral("peerUserId")).toString().isEmpty());
    EXPECT_FALSE(groupProfile.value(QStringLiteral("hasSafetyNumber")).toBool());
}

TEST_F(ConversationHeader, TheTimerSetsTheMenuTheStripAndTheSheetMarks) {
    auto ana = device("tm_ana");
    ProviderScope& scope = *ana->scope;
    insertConversation(scope, QStringLiteral("t-dm"), QStringLiteral("dm"), std::nullopt, QStringLiteral("maya"),
                       QStringLiteral("u-maya"));
    runTask(scope.conversationPrefs().whenLoaded());
    ConversationHeaderController header(scope, QStringLiteral("t-dm"));
    QSignalSpy timer(&header, &ConversationHeaderController::timerChanged);
    EXPECT_TRUE(header.stripText().isEmpty());

    struct Step {
        qint64 seconds;
        const char* menu;
        const char* strip;
        int marked;
    };
    const Step steps[] = {
        {604800, "Disappearing · 7 days", "New messages disappear after 7 days", 3},
        {86400, "Disappearing · 24 hours", "New messages disappear after 24 hours", 2},
        {3600, "Disappearing · 1 hour", "New messages disappear after 1 hour", 1},
        {0, "Disappearing messages", "", 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.seconds);
        const qsizetype before = timer.size();
        header.chooseDisappear(s.seconds);
        ASSERT_TRUE(eventually([&] { return timer.size() > before && header.disappearAfter() == s.seconds; }));
        // Read after the write, in the store's turn: the timer is kept on this device.
        const std::optional<QString> stored = runTask(scope.secretStore().read(kConversationPrefsKey));
        ASSERT_TRUE(stored.has_value());
        const std::optional<ConversationPrefs> kept = ConversationPrefs::fromJson(stored->toUtf8());
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->disappearAfter(QStringLiteral("t-dm")), s.seconds);
        EXPECT_EQ(menuTexts(header).value(0), QString::fromUtf8(s.menu));
        EXPECT_EQ(header.stripText(), QString::fromUtf8(s.strip));
        const QVariantList choices = header.disappearChoices();
        ASSERT_EQ(choices.size(), 4);
        QStringList labels;
        for (int i = 0; i < choices.size(); ++i) {
            const QVariantMap row = choices[i].toMap();
            labels << row.value(QStringLiteral("label")).toString();
            EXPECT_EQ(row.value(QStringLiteral("checked")).toBool(), i == s.marked) << i;
        }
        EXPECT_EQ(labels, (QStringList{QStringLiteral("Off"), QStringLiteral("1 hour"), QStringLiteral("24 hours"),
                                       QStringLiteral("7 days")}));
    }
}

TEST_F(ConversationHeader, NoPeerUsernameGivesAMessageInsteadOfASheet) {
    auto ana = device("nu_ana");
    insertConversation(*ana->scope, QStringLiteral("n-bare"), QStringLiteral("dm"), std::nullopt, std::nullopt,
                       QStringLiteral("u-x"));
    for (const char* id : {"n-bare", "n-missing"}) {
        ConversationHeaderController header(*ana->scope, QString::fromLatin1(id));
        spinUntil([] { return false; }, 200ms);
        QSignalSpy messages(&header, &ConversationHeaderController::transientMessage);
        header.showSafetyNumber();
        ASSERT_EQ(messages.size(), 1) << id;
        EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Couldn’t verify this chat"));
        EXPECT_EQ(header.safetyState(), State::Closed);
    }
}

TEST_F(ConversationHeader, OneTypistAndThenTheChannelLine) {
    auto ana = device("ty_ana"), ben = device("ty_ben");
    const QString dm = exchange(*ana, *ben);
    ConversationHeaderController header(*ana->scope, dm);
    ASSERT_TRUE(eventually([&] { return header.row().has_value(); }));
    EXPECT_TRUE(header.subtitle().isEmpty());
    notifyTyping(*ben->scope, dm);
    ASSERT_TRUE(eventually([&] { return header.subtitle() == QStringLiteral("Typing…"); }));
    EXPECT_TRUE(header.subtitleIsTyping());
}
