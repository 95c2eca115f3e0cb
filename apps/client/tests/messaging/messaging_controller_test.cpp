// The messaging engine between real devices (own vault, database and scope each) over the local service.

#include "crypto/velmor_secure_storage.h"
#include "data/local/app_database.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "features/chats/composer_controller.h"
#include "conversations/blocked_users.h"
#include "features/chats/new_conversation.h"
#include "features/chats/typing_signals.h"
#include "network/api_client.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "transport/cloud_transport.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/errors.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/mesh_link_layer.h"
#include "velmor/mesh/nearby_discovery.h"
#include "velmor/platform/linux_data_protection.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// System time moved by a settable offset, so the two-minute rules are tested without waiting.
class ShiftedClock final : public Clock {
public:
    // The offset counts whole seconds and is read at each call, so setting it to 121 makes the
    // next reading 121 s later while the rows already stored keep the times they had.
    QDateTime now() const override { return QDateTime::currentDateTimeUtc().addSecs(offset); }
    // Timers run on the system clock and ignore the offset: a 3 s delay takes three real seconds
    // whatever offset is set. A test can therefore jump past an age check by changing the offset,
    // but has to wait in real time for a timer to fire.
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        return m_system->schedule(delay, std::move(fn));
    }
    void cancel(TimerId id) override { m_system->cancel(id); }
    qint64 offset = 0;

private:
    std::shared_ptr<Clock> m_system = Clock::system();
};

// A signed-in device with its own movable clock and blocking readers on its database. The readers
// drive a task to its end with runTask, so a test sees the rows as they are at that moment;
// anything that still has to arrive from the service must be awaited with eventually.
struct Device : SignedInDevice {
    std::shared_ptr<ShiftedClock> clock = std::make_shared<ShiftedClock>();

    // The base is told not to open because it is constructed before the clock member exists. Only
    // in this body is the clock there to be put into the options, and that has to happen before
    // open() or the scope would be built without it.
    Device(DevService& s, QString f) : SignedInDevice(s, std::move(f), {.openNow = false}) {
        options.clock = clock;
        open();
    }

    MessagingController& messaging() { return scope->messaging(); }
    AppDatabase& db() { return scope->database(); }
    // Needs a device that is signed in. The session comes back by value, so a test may keep it for
    // as long as it likes.
    Session current() { return scope->session().currentSession().value(); }

    // Rows come oldest first. The tests lean on this: front() and index 0 are the earliest message
    // and back() is the newest.
    std::vector<LocalMessage> messages(const QString& conversationId) {
        return runTask(db().localMessages.select(
            SqlSelect().where(LocalMessagesTable::conversationId.eq(conversationId)).orderBy(LocalMessagesTable::createdAt.asc())));
    }
    std::optional<LocalMessage> message(const QString& id) { return runTask(db().localMessages.selectByKey(id)); }
    std::optional<LocalConversation> conversation(const QString& id) {
        return runTask(db().localConversations.selectByKey(id));
    }
    // The own rows of a conversation.
    std::vector<LocalMessage> outgoing(const QString& conversationId) {
        // The order of messages() is kept, so own[0] is the first message this device sent and
        // own[1] the second, whatever the peer wrote in between.
        std::vector<LocalMessage> out;
        for (auto& m : messages(conversationId))
            if (m.isOutgoing) out.push_back(m);
        return out;
    }
};

// The radio seam: every command is carried out at once; nothing is ever heard.
class SilentLink final : public MeshLinkLayer {
public:
    // Finishing at once without an error is what lets a mesh send through this link end normally,
    // although no peer takes part.
    QCoro::Task<void> handle(MeshLinkCommand) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
};

// A mesh attached to a device's engine, with one peer in sight.
struct Mesh {
    // Declared before the transport, which is initialised from it; members are built in order of
    // declaration, so swapping the two would hand over an engine that does not exist yet.
    std::shared_ptr<MeshEngine> engine = std::make_shared<MeshEngine>(std::make_unique<SilentLink>());
    BleMeshTransport transport{engine};
    MutableNearbyDiscovery discovery;

    // Puts a peer in sight without any radio traffic: the identity a beacon would carry is applied
    // directly, keyed by "user:" and the user id. The username stands in for the display name too.
    void see(const Session& peer) {
        BeaconIdentity identity;
        identity.userId = peer.userId;
        identity.deviceId = peer.deviceId;
        identity.username = peer.username;
        identity.displayName = peer.username;
        discovery.applyIdentityBeacon(QStringLiteral("user:") + peer.userId, identity);
    }
};

// Runs the call and returns the text of the E it throws, or of a type derived from E. With no
// throw it returns a fixed sentence that matches none of the expected texts, so comparing for
// inequality with that sentence checks that some failure came, whatever its wording. An exception
// of another type passes through and fails the test.
template <typename E = VelmorError>
QString failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.messageText();
    }
    return QStringLiteral("(no failure of the expected kind)");
}

// Shared ground for the tests: one service instance used by all of them, and a temporary data
// folder made anew for each test. Rules posted to the service outlive the call that set them, so
// they have to be removed again.
class Messaging : public ::testing::Test {
protected:
    // Runs once, before the first test makes a device, so the protocol library is set up ahead of
    // any session.
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }

    DevService& service = DevService::get();
    TempAppData appData;

    // Runs even when an ASSERT has left the test body early. Without it a failure rule or a stall
    // from a broken test would go on catching the envelope posts of the next one.
    void TearDown() override {
        service.devCall("DELETE", "/_dev/fail");
        service.devCall("DELETE", "/_dev/stall");
    }

    // Returns once the device is connected, so that what a peer sends next can arrive live. The
    // check is an EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    std::unique_ptr<Device> makeDevice(const QString& prefix) {
        auto d = test::makeDevice<Device>(service, appData, prefix);
        EXPECT_TRUE(eventually([&] { return d->messaging().connected(); }));
        return d;
    }

    // Makes the service answer envelope posts with the given status. The code is used as the
    // message as well, so (403, "forbidden", 1) refuses one post and the ApiException that reaches
    // the caller reads "forbidden". With the default count the rule has no limit and holds until
    // DELETE /_dev/fail.
    void failEnvelopePosts(int status, const char* code, int count = -1) {
        OrderedJson rule = OrderedJson::object();
        rule["status"] = status;
        rule["body"] = OrderedJson::object();
        rule["body"]["error"] = OrderedJson::object();
        rule["body"]["error"]["code"] = code;
        rule["body"]["error"]["message"] = code;
        rule["path"] = "/v1/envelopes";
        rule["method"] = "POST";
        // The field is left out for the default of -1, which is how a rule without a limit is
        // asked for.
        if (count > 0) rule["count"] = count;
        service.devCall("POST", "/_dev/fail", rule);
    }

    // Envelope posts are held at the service until DELETE /_dev/stall.
    void stallEnvelopePosts() {
        OrderedJson rule = OrderedJson::object();
        rule["path"] = "/v1/envelopes";
        rule["method"] = "POST";
        service.devCall("POST", "/_dev/stall", rule);
    }
    // Number of posts held right now, or -1 when the answer is not an object with an integer
    // "stalled". A bad answer thus never equals the 1 or 2 a test waits for, and the wait runs
    // out.
    int stalledRequests() {
        const OrderedJson answer = parseJsonObject(service.devCall("GET", "/_dev/stall")).value_or(OrderedJson::object());
        return answer.contains("stalled") && answer["stalled"].is_number_integer() ? answer["stalled"].get<int>() : -1;
    }

    // Compares raw payload bytes, so it finds plain text only as stored: a text that was edited,
    // or that carries an expiry, sits in a wrapper and does not match. Failed rows are skipped
    // because their payload is the unopened ciphertext.
    static bool hasPayload(const std::vector<LocalMessage>& rows, const QByteArray& payload) {
        for (const auto& m : rows)
            if (m.payload == payload && !m.decryptFailed) return true;
        return false;
    }
    static int failures(const std::vector<LocalMessage>& rows) {
        int n = 0;
        for (const auto& m : rows) n += m.decryptFailed ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST_F(Messaging, TextReachesThePeerAndTheOwnRowLeavesTheOutbox) {
    auto alice = makeDevice("alice");
    auto bob = makeDevice("bob");
    // The space, the @ and the capitals check that a typed name is normalised before the lookup.
    // The id returned here is valid on both devices, which is why Bob's rows can be read with it
    // further down.
    const QString dm = runTask(alice->messaging().startDm(QStringLiteral(" @") + bob->current().username.toUpper()));

    runTask(alice->messaging().sendText(dm, QStringLiteral("hello")));
    // A text whose first visible character is a brace could be mistaken for one of the JSON
    // payloads, so it has to be stored inside a "txt" wrapper. The plain "hello" stays as bare
    // bytes, as the two payload checks below show.
    runTask(alice->messaging().sendText(dm, QStringLiteral(" {x")));

    const auto own = alice->outgoing(dm);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].payload, QByteArray("hello"));
    EXPECT_TRUE(own[1].payload.startsWith("{\"t\":\"txt\""));
    for (const auto& m : own) {
        // Once the service has accepted a message the row is no longer pending and its sealed copy
        // is dropped, since there is nothing left to post again.
        EXPECT_FALSE(m.pendingCloudUpload);
        EXPECT_FALSE(m.sealedCiphertext.has_value());
    }

    ASSERT_TRUE(eventually([&] { return bob->messages(dm).size() == 2; }));
    const auto got = bob->messages(dm);
    EXPECT_TRUE(hasPayload(got, "hello"));
    // Both devices store the message under one id. Edits, unsends and quotes name their target by
    // that id, so they would miss the peer's row if it differed.
    EXPECT_EQ(got[0].id, own[0].id);
    EXPECT_EQ(failures(got), 0);
    // The unknown conversation was named from the service's listing.
    const auto row = bob->conversation(dm);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->type, QStringLiteral("dm"));
    EXPECT_EQ(row->peerUserId, alice->current().userId);
    EXPECT_EQ(row->peerUsername, alice->current().username);

    // The reply goes back on the session Bob's device built from the first message.
    runTask(bob->messaging().sendText(dm, QStringLiteral("hi back"), MessageQuote{own[0].id, QStringLiteral("hello"), false}));
    ASSERT_TRUE(eventually([&] { return alice->messages(dm).size() == 3; }));
    // Three rows now exist on Alice's side, two of her own and the reply; as the newest, the reply
    // is the last.
    const auto reply = MessageQuote::tryParse(alice->messages(dm).back().payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->messageId, own[0].id);
    // The service's echo of Alice's own envelopes stored nothing more on her side.
    EXPECT_EQ(alice->outgoing(dm).size(), 2u);
}

TEST_F(Messaging, EditsAndUnsendsApplyOnBothSidesWithinTwoMinutesOnly) {
    auto alice = makeDevice("ed_a");
    auto bob = makeDevice("ed_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    runTask(alice->messaging().sendText(dm, QStringLiteral("first")));
    runTask(alice->messaging().sendText(dm, QStringLiteral("second")));
    runTask(alice->messaging().sendSticker(dm, QStringLiteral("velmor"), QStringLiteral("fire")));
    const auto own = alice->outgoing(dm);
    ASSERT_EQ(own.size(), 3u);
    ASSERT_TRUE(eventually([&] { return bob->messages(dm).size() == 3; }));

    // The spaces around the new text are trimmed: "  first, fixed " becomes "first, fixed".
    runTask(alice->messaging().editMessage(dm, own[0].id, QStringLiteral("  first, fixed ")));
    runTask(alice->messaging().editMessage(dm, own[0].id, QStringLiteral("   ")));  // nothing at all
    runTask(alice->messaging().unsendMessage(dm, own[1].id));
    // An edited row no longer holds bare text, so the body is unwrapped before it is compared. The
    // match also shows that the blank edit did not overwrite the one before it.
    EXPECT_EQ(DisappearingPayload::unwrapTextBody(alice->message(own[0].id)->payload), QStringLiteral("first, fixed"));
    EXPECT_TRUE(MessageActions::isUnsent(alice->message(own[1].id)->payload));

    // Alice's row was rewritten before her call returned, but Bob learns of the change from a
    // control envelope, so his side has to be waited for.
    ASSERT_TRUE(eventually([&] {
        const auto b = bob->message(own[1].id);
        return b && MessageActions::isUnsent(b->payload);
    }));
    ASSERT_TRUE(eventually([&] {
        const auto b = bob->message(own[0].id);
        return b && MessageActions::isEdited(b->payload);
    }));
    EXPECT_EQ(DisappearingPayload::unwrapTextBody(bob->message(own[0].id)->payload), QStringLiteral("first, fixed"));
    EXPECT_EQ(bob->messages(dm).size(), 3u);  // controls are never rows

    // A peer cannot unsend what Alice sent: the sender device differs.
    runTask(bob->messaging().sendText(dm, QStringLiteral("mine")));
    ASSERT_TRUE(eventually([&] { return alice->messages(dm).size() == 4; }));
    // own[2] is still fresh here and has not been unsent, so neither its age nor its state can
    // explain the refusal; what remains is that another device sent it.
    EXPECT_EQ(failureText([&] { runTask(bob->messaging().unsendMessage(dm, own[2].id)); }),
              QStringLiteral("that message can no longer be unsent"));

    // One second past the limit of 120. The third message has been neither edited nor unsent so
    // far, which leaves its age as the ground for both refusals below.
    alice->clock->offset = 121;
    EXPECT_EQ(failureText([&] { runTask(alice->messaging().editMessage(dm, own[2].id, QStringLiteral("late"))); }),
              QStringLiteral("that message can no longer be edited"));
    EXPECT_EQ(failureText([&] { runTask(alice->messaging().unsendMessage(dm, own[2].id)); }),
              QStringLiteral("that message can no longer be unsent"));
    // An id without a row has no age or sender to judge, so it gets a message of its own.
    EXPECT_EQ(failureText([&] { runTask(alice->messaging().unsendMessage(dm, QStringLiteral("nope"))); }),
              QStringLiteral("message not found"));
}

TEST_F(Messaging, ThreadSyncAfterRestartFillsTheGapWithoutFailureRows) {
    auto alice = makeDevice("sy_a");
    auto bob = makeDevice("sy_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    runTask(alice->messaging().sendText(dm, QStringLiteral("one")));
    const QString first = alice->outgoing(dm).front().id;
    runTask(alice->messaging().editMessage(dm, first, QStringLiteral("one, edited")));
    // This wait matters for the sync below: Bob must have opened both the text and the edit
    // control live. A Signal message key opens a message once, so a sync that tried those
    // envelopes again would leave failure rows.
    ASSERT_TRUE(eventually([&] {
        const auto b = bob->message(first);
        return b && MessageActions::isEdited(b->payload);
    }));

    // Everything the service holds was opened already: the sync stores nothing, fails nothing.
    runTask(bob->messaging().syncThread(dm));
    EXPECT_EQ(bob->messages(dm).size(), 1u);
    EXPECT_EQ(failures(bob->messages(dm)), 0);

    // While Bob is closed the two messages gather at the service. Opening him again on the same
    // storage brings back his sessions and the one row he had.
    bob->close();
    runTask(alice->messaging().sendText(dm, QStringLiteral("while you were away")));
    runTask(alice->messaging().sendText(dm, QStringLiteral("and again")));
    bob->open();
    runTask(bob->messaging().syncThread(dm));
    // Repeated on purpose. Live delivery after the reconnect and two syncs may all offer the same
    // envelopes, yet each may be stored once: 1 old row + 2 missed = 3.
    runTask(bob->messaging().syncThread(dm));
    const auto rows = bob->messages(dm);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(failures(rows), 0);
    EXPECT_TRUE(hasPayload(rows, "while you were away"));
    EXPECT_TRUE(hasPayload(rows, "and again"));
}

TEST_F(Messaging, UnsentWhilePendingNeverLeavesTheDevice) {
    auto alice = makeDevice("un_a");
    auto bob = makeDevice("un_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    // No count is given, so every envelope post fails until the rule is deleted, including the
    // control that the unsend sends later.
    failEnvelopePosts(503, "unavailable");
    // A 503 may pass, so it is not reported to the caller: the message is sealed, stored and left
    // in the outbox.
    runTask(alice->messaging().sendText(dm, QStringLiteral("regret")));
    runTask(alice->messaging().sendText(dm, QStringLiteral("keep")));
    auto own = alice->outgoing(dm);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_TRUE(own[0].pendingCloudUpload);
    ASSERT_TRUE(own[0].sealedCiphertext);

    // The unsend control itself cannot be posted either; the row is already a tombstone.
    EXPECT_NE(failureText<ApiException>([&] { runTask(alice->messaging().unsendMessage(dm, own[0].id)); }),
              QStringLiteral("(no failure of the expected kind)"));
    // The unsend threw, but its local part holds: the text is replaced, the pending mark is gone
    // and the sealed copy is deleted. With no sealed copy left, the original can no longer be
    // posted from this row.
    const auto unsent = alice->message(own[0].id);
    EXPECT_TRUE(MessageActions::isUnsent(unsent->payload));
    EXPECT_FALSE(unsent->pendingCloudUpload);
    EXPECT_FALSE(unsent->sealedCiphertext);

    service.devCall("DELETE", "/_dev/fail");
    // The outbox run after the service has recovered. Only "keep" is still a message to deliver.
    runTask(alice->messaging().flushNearbyOutbox());
    EXPECT_FALSE(alice->message(own[1].id)->pendingCloudUpload);
    ASSERT_TRUE(eventually([&] { return hasPayload(bob->messages(dm), "keep"); }));
    // A sync asks the service for what it holds, so "regret" would turn up here if it had been
    // posted. The count of 1 also shows that an unsend for a message Bob never had leaves no row.
    runTask(bob->messaging().syncThread(dm));
    EXPECT_FALSE(hasPayload(bob->messages(dm), "regret"));
    EXPECT_EQ(bob->messages(dm).size(), 1u);
}

TEST_F(Messaging, AnUnsendDuringAnOutboxRunKeepsTheOriginalFromTheService) {
    auto alice = makeDevice("ur_a");
    auto bob = makeDevice("ur_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    // The failing posts are just a way to fill the outbox with two rows. The rule is removed
    // before the stall is set, so that the held posts succeed once they are let go.
    failEnvelopePosts(503, "unavailable");
    runTask(alice->messaging().sendText(dm, QStringLiteral("keep")));
    runTask(alice->messaging().sendText(dm, QStringLiteral("regret")));
    const auto own = alice->outgoing(dm);
    ASSERT_EQ(own.size(), 2u);
    ASSERT_TRUE(own[0].pendingCloudUpload && own[1].pendingCloudUpload);
    service.devCall("DELETE", "/_dev/fail");

    // The run has read both rows and holds at the post of the first one, so the second is still in its
    // list when the unsend takes it out of the outbox.
    stallEnvelopePosts();
    // Started but not awaited: the run goes on whenever the event loop turns inside eventually.
    // Awaiting it here would block, because its first post is held.
    auto flushing = alice->messaging().flushNearbyOutbox();
    ASSERT_TRUE(eventually([&] { return stalledRequests() == 1; }));
    auto unsending = alice->messaging().unsendMessage(dm, own[1].id);
    // The unsend control is posted after the rewrite of the row.
    ASSERT_TRUE(eventually([&] { return stalledRequests() == 2; }));
    EXPECT_TRUE(MessageActions::isUnsent(alice->message(own[1].id)->payload));
    service.devCall("DELETE", "/_dev/stall");
    // Both tasks are finished only after the stall is lifted, since each is waiting for a post
    // that the service was holding.
    runTask(std::move(flushing));
    runTask(std::move(unsending));

    // Reads the service's own list instead of Bob's screen. Bob could lack the text merely because
    // the unsend reached him, while the list shows whether the original was ever posted.
    const auto listed = runTask(alice->scope->apiClient().listEnvelopes(alice->current(), dm));
    QStringList ids;
    for (const auto& entry : listed) ids << jsonString(entry, "id").value_or(QString());
    EXPECT_TRUE(ids.contains(own[0].id));
    EXPECT_FALSE(ids.contains(own[1].id));
    EXPECT_FALSE(alice->message(own[0].id)->pendingCloudUpload);
    EXPECT_TRUE(MessageActions::isUnsent(alice->message(own[1].id)->payload));
    ASSERT_TRUE(eventually([&] { return hasPayload(bob->messages(dm), "keep"); }));
    runTask(bob->messaging().syncThread(dm));
    EXPECT_FALSE(hasPayload(bob->messages(dm), "regret"));
}

TEST_F(Messaging, PostFailuresKeepTheRowPendingAndRefusalsDeleteIt) {
    auto alice = makeDevice("pf_a");
    auto bob = makeDevice("pf_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));

    // The count of 1 lets the next post through again, so each step of this test sets exactly the
    // answer it needs.
    failEnvelopePosts(500, "boom", 1);
    runTask(alice->messaging().sendText(dm, QStringLiteral("later")));  // no failure reaches the caller
    ASSERT_EQ(alice->outgoing(dm).size(), 1u);
    EXPECT_TRUE(alice->outgoing(dm)[0].pendingCloudUpload);

    // Unlike a 500, a 403 is final: trying again would not help. The row is removed and the error
    // goes to the caller, so the count below stays at 1, the earlier "later" row.
    failEnvelopePosts(403, "forbidden", 1);
    EXPECT_EQ(failureText<ApiException>([&] { runTask(alice->messaging().sendText(dm, QStringLiteral("refused"))); }),
              QStringLiteral("forbidden"));
    EXPECT_EQ(alice->outgoing(dm).size(), 1u);

    // A duplicate answer counts as sent.
    failEnvelopePosts(409, "duplicate", 1);
    // A 409 says that the service already has this envelope, as happens when a post arrived but
    // its answer was lost. Keeping the row pending would repeat the post for ever.
    runTask(alice->messaging().flushNearbyOutbox());
    EXPECT_FALSE(alice->outgoing(dm)[0].pendingCloudUpload);
    EXPECT_FALSE(alice->outgoing(dm)[0].sealedCiphertext);
}

TEST_F(Messaging, CloudStoppedStoresPendingRowsThatTheNextStartPostsOnce) {
    auto alice = makeDevice("st_a");
    auto bob = makeDevice("st_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    // With the cloud side stopped, sending still works locally: both texts are sealed and stored
    // as pending rows.
    runTask(alice->messaging().stop());
    runTask(alice->messaging().sendText(dm, QStringLiteral("queued 1")));
    runTask(alice->messaging().sendText(dm, QStringLiteral("queued 2")));
    // The call reports a failure because the control cannot be sent, yet the row has already
    // become a tombstone. That is why one row, not two, is expected to be posted after the
    // restart.
    EXPECT_EQ(failureText([&] { runTask(alice->messaging().unsendMessage(dm, alice->outgoing(dm)[1].id)); }),
              QStringLiteral("messaging not ready"));
    for (const auto& m : alice->outgoing(dm)) EXPECT_TRUE(m.pendingCloudUpload || MessageActions::isUnsent(m.payload));

    // Clears the request log, so the posts counted below are those made from the restart on.
    service.devCall("DELETE", "/_dev/requests");
    runTask(alice->messaging().start(alice->current()));
    // Checked without waiting: start() is expected to have emptied the outbox by the time it
    // returns.
    for (const auto& m : alice->outgoing(dm)) EXPECT_FALSE(m.pendingCloudUpload);
    // Only the row that was not unsent; runs that overlap may post it again and get the duplicate answer.
    const QStringList posts = service.logged("/v1/envelopes");
    // One new envelope must have been created, for "queued 1". If two runs overlap there may be
    // one 201 and one 409, which gives 1 + 1 = 2 posts; the next check fails on any other status,
    // as the sum would then fall short.
    EXPECT_EQ(posts.filter(QStringLiteral(" 201")).size(), 1) << posts.join(", ").toStdString();
    EXPECT_EQ(posts.filter(QStringLiteral(" 201")).size() + posts.filter(QStringLiteral(" 409")).size(), posts.size());
    ASSERT_TRUE(eventually([&] { return hasPayload(bob->messages(dm), "queued 1"); }));
    runTask(bob->messaging().syncThread(dm));
    EXPECT_EQ(bob->messages(dm).size(), 1u);
}

TEST_F(Messaging, RefusalsBeforeSealingStoreNothing) {
    auto alice = makeDevice("rf_a");
    auto bob = makeDevice("rf_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    LocalBlockedUsersCompanion blocked = LocalBlockedUsersCompanion::insert(bob->current().userId, bob->current().username);
    // The block is written straight into the table, so the sends below have to find it there when
    // they are called.
    runTask(alice->db().localBlockedUsers.insert(blocked));

    // Each call is kept as a closure so that it runs inside failureText, where its exception can
    // be caught and compared.
    struct Case {
        std::function<void()> call;
        QString text;
    };
    // The cases also fix the order of checks. The unknown sticker goes to the blocked peer and
    // still gets the sticker message, so that check comes before the block. Renaming is not
    // stopped by the block at all. The picture has 2097153 bytes, one more than 2 * 1024 * 1024,
    // so it is the smallest that is clearly over the limit named in the text.
    const std::vector<Case> cases = {
        {[&] { runTask(alice->messaging().sendText(dm, QStringLiteral("x"))); },
         QStringLiteral("You blocked this person on this device. Unblock them to send.")},
        {[&] { runTask(alice->messaging().sendSticker(dm, QStringLiteral("velmor"), QStringLiteral("nope"))); },
         QStringLiteral("unknown sticker")},
        {[&] { runTask(alice->messaging().sendText(QStringLiteral("no-such-conversation"), QStringLiteral("x"))); },
         QStringLiteral("DM peer not ready \u2014 reopen the chat and try again")},
        {[&] { runTask(alice->messaging().startDm(bob->current().username)); },
         QStringLiteral("You blocked this person on this device. Unblock them to send.")},
        {[&] { runTask(alice->messaging().renameConversation(dm, QString(129, QLatin1Char('n')))); },
         QStringLiteral("name is too long")},
        {[&] { runTask(alice->messaging().renameConversation(dm, QStringLiteral("  "))); }, QStringLiteral("name required")},
        {[&] { runTask(alice->messaging().openAttachment("hello")); }, QStringLiteral("not a media attachment")},
        {[&] { runTask(alice->messaging().uploadConversationPhoto(dm, QByteArray(2097153, 'p'), "image/png")); },
         QStringLiteral("Picture must be under 2 MB")},
    };
    for (const auto& c : cases) EXPECT_EQ(failureText(c.call), c.text);
    // A refusal has to come before the row is written; otherwise a message that was turned down
    // would remain in the chat.
    EXPECT_TRUE(alice->messages(dm).empty());
    // Misuse by the calling code is reported as an ArgumentError, caught here by its own type. It
    // wins over the block as well, because the peer is still blocked.
    EXPECT_EQ(failureText<ArgumentError>([&] {
                  runTask(alice->messaging().sendAttachment(dm, QByteArray(), std::nullopt, "text/plain", "a.txt"));
              }),
              QStringLiteral("attachment bytes must not be empty"));
}

TEST_F(Messaging, GroupAndChannelCarryTheSenderKeyAndTheChannelRule) {
    auto alice = makeDevice("gr_a");
    auto bob = makeDevice("gr_b");
    auto carol = makeDevice("gr_c");
    const QString group = runTask(alice->messaging().startGroup(
        {QStringLiteral(" @") + bob->current().username.toUpper(), carol->current().username}, QStringLiteral("Trio")));
    // The distribution made the group known on both sides before any message.
    ASSERT_TRUE(eventually([&] { return bob->conversation(group) && carol->conversation(group); }));
    // The key distribution creates the conversation but is not a message, so it leaves no row
    // behind.
    EXPECT_TRUE(bob->messages(group).empty());

    runTask(alice->messaging().sendText(group, QStringLiteral("hi all")));
    ASSERT_TRUE(eventually([&] { return hasPayload(bob->messages(group), "hi all") && hasPayload(carol->messages(group), "hi all"); }));

    // Bob's first group send distributes his key, so Alice and Carol open it.
    runTask(bob->messaging().sendText(group, QStringLiteral("bob here")));
    ASSERT_TRUE(eventually([&] { return hasPayload(alice->messages(group), "bob here") && hasPayload(carol->messages(group), "bob here"); }));

    // Alice creates the channel and may therefore post in it; Bob is a plain member, which the
    // refusal below depends on.
    const QString channel = runTask(alice->messaging().startChannel({bob->current().username}, QStringLiteral("News")));
    runTask(alice->messaging().sendText(channel, QStringLiteral("announcement")));
    // The result is kept instead of asserted at once, so that the conversation row and the
    // messages can be printed first. An ASSERT would leave the test before that.
    const bool announced = eventually([&] { return hasPayload(bob->messages(channel), "announcement"); });
    if (!announced) {
        const auto r = bob->conversation(channel);
        ADD_FAILURE() << "row " << (r ? r->toString().toStdString() : "none");
        for (auto& m : bob->messages(channel)) ADD_FAILURE() << m.toString().toStdString();
    }
    ASSERT_TRUE(announced);
    // Brings Bob's row in line with the service's listing, so that its type is known to be
    // "channel" before the posting rule is tried.
    runTask(bob->messaging().refreshConversations());
    EXPECT_EQ(bob->conversation(channel)->type, QStringLiteral("channel"));
    EXPECT_EQ(failureText([&] { runTask(bob->messaging().sendText(channel, QStringLiteral("me too"))); }),
              QStringLiteral("Only channel admins can post."));
    // The refusal comes before anything is stored, as with the other refused sends.
    EXPECT_TRUE(bob->outgoing(channel).empty());

    runTask(alice->messaging().renameConversation(channel, QStringLiteral("  Daily news ")));
    EXPECT_EQ(alice->conversation(channel)->title, QStringLiteral("Daily news"));
    // Bob picks up the new title from the listing, so his row is compared after a refresh and not
    // straight after the rename.
    runTask(bob->messaging().refreshConversations());
    EXPECT_EQ(bob->conversation(channel)->title, QStringLiteral("Daily news"));
}

TEST_F(Messaging, AttachmentsRoundTripByteForByte) {
    auto alice = makeDevice("at_a");
    auto bob = makeDevice("at_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    QByteArray bytes;
    // Since 7919 is odd, the low byte takes all 256 values in each run of 256 steps: i = 0 gives 0
    // and i = 1 gives 0xEF. Zero bytes and bytes that are not valid text are thus part of the
    // attachment, and a path that treated it as text would damage it.
    for (int i = 0; i < 70000; ++i) bytes.append(static_cast<char>((i * 7919) & 0xff));
    runTask(alice->messaging().sendAttachment(dm, bytes, QStringLiteral("  look "), "application/octet-stream",
                                              QStringLiteral("a/b:c?.bin")));
    ASSERT_TRUE(eventually([&] { return bob->messages(dm).size() == 1; }));
    const auto media = MediaDescriptor::tryParse(bob->messages(dm)[0].payload);
    ASSERT_TRUE(media);
    // The caption is trimmed before sending, like other text.
    EXPECT_EQ(media->caption, QStringLiteral("look"));
    const OpenedAttachment opened = runTask(bob->messaging().openAttachment(bob->messages(dm)[0].payload));
    EXPECT_EQ(opened.bytes, bytes);
    // The file name travels unchanged, slash and all. It is made fit for the file system only when
    // the copy is saved.
    EXPECT_EQ(opened.fileName, QStringLiteral("a/b:c?.bin"));
    const QString path = runTask(bob->messaging().saveAttachmentToDocuments(opened, appData.path()));
    // The slash, colon and question mark each become an underscore: "a/b:c?.bin" turns into
    // "a_b_c_.bin". The underscore in front separates it from the time that begins the file name.
    EXPECT_TRUE(path.endsWith(QStringLiteral("_a_b_c_.bin")));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bytes);
}

// Names come from peers: whatever they hold, the saved copy lands inside the folder under a name the
// file system takes (one component of at most 255 bytes, no control characters, whole UTF-8).
TEST_F(Messaging, SavedAttachmentNamesFromPeersStayInsideTheFolder) {
    auto bob = makeDevice("sv_b");
    // A root of its own with nothing but "docs" in it, so that a file which climbed out of the
    // media folder would show up in the listings at the end.
    const QString root = deviceFolder(appData, QStringLiteral("save_root"));
    const QString documents = QDir(root).filePath(QStringLiteral("docs"));
    ASSERT_TRUE(QDir().mkpath(documents));
    const QString media = QDir(documents).filePath(QStringLiteral("velmor_media"));

    // 6 + 1 + 300 + 4 = 311 characters with a zero in the middle. C file functions would take the
    // name as ending at "report", so the ".pdf" expected below also proves that the rest was not
    // lost.
    QString withNul = QStringLiteral("report");
    withNul.append(QChar(0));
    withNul.append(QString(300, QLatin1Char('n')));
    withNul.append(QStringLiteral(".pdf"));
    QString emoji;
    // Each of these characters takes 4 bytes in UTF-8 and two units in a QString. A hundred of
    // them make 400 bytes, so the name must be shortened, and a cut at the wrong place would leave
    // half a character.
    for (int i = 0; i < 100; ++i) emoji.append(QString::fromUtf8("\xF0\x9F\x98\x80"));
    const struct {
        // What the saved name must end with, including the underscore after the time: "../../x"
        // gives "_" + ".._.._x", and "notes..." gives "_notes___". In the invoice case U+202E
        // turns the display round, so that "fdp.exe" would be read as "exe.pdf". The tag character
        // is two units in a QString but becomes a single underscore.
        QString name;
        QString endsWith;  // empty: no check
    } cases[] = {
        {QStringLiteral("../../x"), QStringLiteral("_.._.._x")},
        {QStringLiteral("..\\..\\x"), QStringLiteral("_.._.._x")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("__etc_passwd")},
        {withNul, QStringLiteral(".pdf")},
        {QStringLiteral("tab\there\nnew\x7fline\x1b.txt"), QStringLiteral(".txt")},
        {QString(300, QChar(0x00E9)) + QStringLiteral(".png"), QStringLiteral(".png")},
        {emoji + QStringLiteral(".gif"), QStringLiteral(".gif")},
        {QString(400, QLatin1Char('a')), {}},
        {QStringLiteral(".."), {}},
        // Names that show another type than they have.
        {QStringLiteral("invoice_2026\u202Efdp.exe"), QStringLiteral("_invoice_2026_fdp.exe")},
        {QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De.txt"), QStringLiteral("_a_b_c_d_e.txt")},
        {QStringLiteral("\u2066x\u2067y\u2068z\u2069.txt"), QStringLiteral("__x_y_z_.txt")},
        {QStringLiteral("l\u200Er\u200Fa\u061C.txt"), QStringLiteral("_l_r_a_.txt")},
        {QStringLiteral("zero\u200Bwidth\u200C\u200D\u2060\uFEFF.pdf"), QStringLiteral("_zero_width____.pdf")},
        {QStringLiteral("tag") + QString::fromUcs4(U"\U000E0041") + QStringLiteral(".png"), QStringLiteral("_tag_.png")},
        // Windows drops trailing dots and spaces: "report.pdf.exe. ." would open as an .exe.
        {QStringLiteral("report.pdf.exe. . "), QStringLiteral("_report.pdf.exe___")},
        {QStringLiteral("notes..."), QStringLiteral("_notes___")},
    };
    QStringList written;
    for (const auto& c : cases) {
        OpenedAttachment opened;
        // The content is made from the name, so reading it back shows that this very case was
        // written and not another file with the same cleaned name.
        opened.bytes = c.name.toUtf8() + "!";
        opened.contentType = QStringLiteral("application/octet-stream");
        opened.fileName = c.name;
        QString path;
        // One failed save is recorded and the loop goes on, so the remaining names are still
        // tried.
        try {
            path = runTask(bob->messaging().saveAttachmentToDocuments(opened, documents));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "save failed: " << e.what();
            continue;
        }
        const QFileInfo info(path);
        // The parent of the saved file must be the media folder itself; a separator surviving in
        // the name would change it.
        EXPECT_EQ(info.absolutePath(), QFileInfo(media).absoluteFilePath()) << path.toStdString();
        const QString leaf = info.fileName();
        const QByteArray leafBytes = leaf.toUtf8();
        // The limit is in bytes, not characters: 300 times é is 600 bytes in UTF-8 although it is
        // 300 characters.
        EXPECT_LE(leafBytes.size(), 255);
        // Half a surrogate pair cannot be written as UTF-8, so a name cut inside a character would
        // come back different. The next check catches a replacement character put there during
        // cleaning.
        EXPECT_EQ(QString::fromUtf8(leafBytes), leaf);
        EXPECT_FALSE(leaf.contains(QChar(0xFFFD)));
        EXPECT_FALSE(leaf.endsWith(QLatin1Char('.')) || leaf.endsWith(QLatin1Char(' '))) << leafBytes.toStdString();
        // Read as whole code points, because a tag character lies beyond U+FFFF; taken unit by
        // unit it would look like two surrogates and its category would be missed.
        for (const char32_t code : leaf.toUcs4()) EXPECT_NE(QChar::category(code), QChar::Other_Format) << leafBytes.toStdString();
        // Tab, newline, escape, zero and 0x7F all have the control category. The failure text is
        // in hex so that such bytes are not printed raw.
        for (const QChar ch : leaf) {
            EXPECT_NE(ch.category(), QChar::Other_Control) << leafBytes.left(40).toHex().toStdString();
            EXPECT_NE(ch, QLatin1Char('/'));
            EXPECT_NE(ch, QLatin1Char('\\'));
        }
        if (!c.endsWith.isEmpty()) {
            // Two cases cleaned to one name in the same millisecond: the second takes " (1)".
            QString unclashed = leaf;
            // The counter stands before the extension, as in "_x (1).bin", so it is cut out
            // wherever it occurs and not just at the end of the name.
            unclashed.remove(QRegularExpression(QStringLiteral(" \\(\\d+\\)")));
            EXPECT_TRUE(unclashed.endsWith(c.endsWith)) << leafBytes.toStdString();
        }
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), opened.bytes);
        written << leaf;
    }
    // Nothing beside the folder: the root holds the documents folder only, and that the media folder.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("docs")});
    // Hidden entries are listed too, so a stray file whose name starts with a dot would be
    // noticed.
    EXPECT_EQ(QDir(documents).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("velmor_media")});
    // The names handed back are compared with what is on disk, so a returned path that differed
    // from the real entry would fail.
    const QStringList saved = QDir(media).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& leaf : written) EXPECT_TRUE(saved.contains(leaf)) << leaf.toStdString();
}

// A link planted where the saved file will go is never followed, an existing file is never
// replaced (the copy takes the next free "name (n).ext"), and a media folder that is a link or
// belongs to someone else is refused.
TEST_F(Messaging, SavingNeverFollowsALinkOrReplacesAFile) {
    auto bob = makeDevice("sl_b");
    const QString root = deviceFolder(appData, QStringLiteral("link_root"));
    const QString documents = QDir(root).filePath(QStringLiteral("docs"));
    const QString media = QDir(documents).filePath(QStringLiteral("velmor_media"));
    const QString outside = QDir(root).filePath(QStringLiteral("outside"));
    // The media folder exists beforehand as an ordinary directory, because the links have to be in
    // place before the save.
    ASSERT_TRUE(QDir().mkpath(media));
    ASSERT_TRUE(QDir().mkpath(outside));
    OpenedAttachment opened;
    opened.bytes = "peer bytes";
    opened.contentType = QStringLiteral("application/octet-stream");
    opened.fileName = QStringLiteral("x.bin");

    // The name begins with the time in milliseconds: every name of the next seconds is taken, by a
    // link to a file outside and by an ordinary file.
    const qint64 from = QDateTime::currentMSecsSinceEpoch();
    // Five seconds must cover both the planting of two entries per millisecond, 10000 in all, and
    // the save that follows.
    constexpr int kSpan = 5000;
    for (qint64 ms = from; ms < from + kSpan; ++ms) {
        const QString stamp = QString::number(ms);
        // The targets do not exist. Writing through such a link would create the file in
        // "outside", so that folder staying empty shows that no link was followed.
        ASSERT_TRUE(QFile::link(QDir(outside).filePath(stamp), QDir(media).filePath(stamp + QStringLiteral("_x.bin"))));
        QFile taken(QDir(media).filePath(stamp + QStringLiteral("_x (1).bin")));
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write("old");
    }
    const QString path = runTask(bob->messaging().saveAttachmentToDocuments(opened, documents));
    // The digits before the first underscore are the time the save used. If planting took longer
    // than the span, the name would lie beyond the planted ones and the test would prove nothing,
    // so it stops here. With from = 1000 the planted stamps are 1000 to 5999 and the saved one
    // must be below 6000.
    ASSERT_LT(QFileInfo(path).fileName().section(QLatin1Char('_'), 0, 0).toLongLong(), from + kSpan);
    // "_x.bin" is taken by the link and "_x (1).bin" by the file, so the copy has to land on the
    // next number.
    EXPECT_TRUE(path.endsWith(QStringLiteral("_x (2).bin"))) << path.toStdString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(media).absoluteFilePath());
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), opened.bytes);
    EXPECT_TRUE(QDir(outside).isEmpty());
    const QString stamp = QFileInfo(path).fileName().section(QLatin1Char('_'), 0, 0);
    // The planted link is still a link and the ordinary file still holds "old": both were passed
    // over, not replaced.
    EXPECT_TRUE(QFileInfo(QDir(media).filePath(stamp + QStringLiteral("_x.bin"))).isSymLink());
    QFile kept(QDir(media).filePath(stamp + QStringLiteral("_x (1).bin")));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("old"));

    // The media folder itself a link to a folder outside, or someone else's folder: refused.
    const struct {
        const char* name;
        // Puts the case in place at the given media path and returns whether that worked, so a
        // case that could not be set up is not taken for a refusal.
        std::function<bool(const QString& media)> plant;
    } folders[] = {
        {"a link", [&](const QString& m) { return QFile::link(outside, m); }},
        {"a link to a link",
         [&](const QString& m) {
             // Two links in a row, m to hop and hop to outside, so a check that looks just one
             // step ahead would not be enough.
             const QString hop = QDir(root).filePath(QStringLiteral("hop"));
             return QFile::link(outside, hop) && QFile::link(hop, m);
         }},
        {"someone else's", [&](const QString& m) { return QDir().mkdir(m) && ::chown(QFile::encodeName(m), 65534, 65534) == 0; }},
    };
    for (const auto& f : folders) {
        // Every case gets a documents folder of its own, such as "docs_a_link", because the path
        // must be free when the case is planted.
        const QString docs = QDir(root).filePath(QStringLiteral("docs_") + QString::fromLatin1(f.name).replace(' ', '_'));
        ASSERT_TRUE(QDir().mkpath(docs));
        const QString m = QDir(docs).filePath(QStringLiteral("velmor_media"));
        if (std::string(f.name) == "someone else's" && ::geteuid() != 0) continue;  // needs root to give it away
        ASSERT_TRUE(f.plant(m)) << f.name;
        // The refusal has to come before any write. Both the folder behind the link and the
        // planted path are looked at afterwards, since a partial file could have been left in
        // either.
        EXPECT_THROW(runTask(bob->messaging().saveAttachmentToDocuments(opened, docs)), StateError) << f.name;
        EXPECT_TRUE(QDir(outside).isEmpty()) << f.name;
        EXPECT_TRUE(QDir(m).isEmpty()) << f.name;
    }
}

TEST_F(Messaging, DisappearingMessagesCarryTheirExpiryAndTheSweepDeletesThem) {
    auto alice = makeDevice("ex_a");
    auto bob = makeDevice("ex_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    // Set on Alice's device alone. Bob's copy expires too because the time travels inside the
    // payload.
    runTask(alice->scope->conversationPrefs().setDisappearAfter(dm, 30));
    runTask(alice->messaging().sendText(dm, QStringLiteral("soon gone")));
    const auto own = alice->outgoing(dm);
    ASSERT_EQ(own.size(), 1u);
    // An absolute time in Unix seconds, not a duration, so it is the same on both devices however
    // late the message arrives.
    const auto expiry = DisappearingPayload::expireUnixSeconds(own[0].payload);
    ASSERT_TRUE(expiry);
    ASSERT_TRUE(eventually([&] { return bob->messages(dm).size() == 1; }));
    EXPECT_EQ(DisappearingPayload::expireUnixSeconds(bob->messages(dm)[0].payload), expiry);

    // Nothing is due yet, so 0 rows are deleted. The call also lets the sweep read this row once,
    // which the later steps build on.
    EXPECT_EQ(runTask(bob->messaging().sweepExpiredMessages(dm)), 0);
    // The sweep remembers what it read, but a payload changed under the same id is read again.
    runTask(alice->messaging().sendText(dm, QStringLiteral("second")));
    ASSERT_TRUE(eventually([&] { return bob->messages(dm).size() == 2; }));
    EXPECT_EQ(runTask(bob->messaging().sweepExpiredMessages(dm)), 0);
    LocalMessagesCompanion change;
    // The same text with an expiry of 1, a second after the start of Unix time and so long past.
    // Keeping the text lets the row still be recognised.
    change.payload = DisappearingPayload::encodeText(QStringLiteral("second"), 1, std::nullopt);
    QString second;
    // Found by the text a person would see, because the stored payload wraps it together with the
    // expiry.
    for (const LocalMessage& m : bob->messages(dm))
        if (messageBubbleText(m.payload, m.decryptFailed) == QStringLiteral("second")) second = m.id;
    // Written past the messaging engine, which is thus not told that the payload changed. The
    // sweep has to notice it by itself although the id is one it has seen.
    auto writing = bob->db().localMessages.update(LocalMessagesTable::id.eq(second), change);
    EXPECT_EQ(runTask(std::move(writing)), 1);
    EXPECT_EQ(runTask(bob->messaging().sweepExpiredMessages(dm)), 1);
    ASSERT_EQ(bob->messages(dm).size(), 1u);
    // Sets Bob's clock to the expiry exactly: with expiry 1030 and system time 1012 the offset is
    // 18 and he reads 1030. The deletion that follows shows that the limit is inclusive, so a
    // message is already gone in its last second.
    bob->clock->offset = *expiry - QDateTime::currentSecsSinceEpoch();  // the very second of expiry
    EXPECT_EQ(runTask(bob->messaging().sweepExpiredMessages(dm)), 1);
    EXPECT_TRUE(bob->messages(dm).empty());
}

TEST_F(Messaging, UnopenableEnvelopesBecomeFailureRowsAndTheChainGoesOn) {
    auto alice = makeDevice("bd_a");
    auto bob = makeDevice("bd_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    runTask(alice->messaging().sendText(dm, QStringLiteral("real")));
    ASSERT_TRUE(eventually([&] { return bob->messages(dm).size() == 1; }));

    // Built by hand and given straight to the engine, since the service would not produce such an
    // envelope.
    IncomingEnvelope junk;
    junk.envelope.id = QStringLiteral("00000000-0000-4000-8000-000000000001");
    junk.envelope.senderDeviceId = QStringLiteral("someone");
    junk.envelope.conversationId = dm;
    // The length is given as 8: one byte for \x02, where the escape ends because g is not a hex
    // digit, and seven for "garbage".
    junk.envelope.ciphertext = QByteArray("\x02garbage", 8);
    junk.envelope.createdAt = QDateTime::currentDateTimeUtc();
    IncomingEnvelope noConversation = junk;
    noConversation.envelope.id = QStringLiteral("00000000-0000-4000-8000-000000000002");
    noConversation.envelope.conversationId.reset();
    // Both are queued before either is awaited, so the second has to be handled after a first that
    // could not be opened.
    auto first = bob->messaging().enqueuePersist(junk);
    auto second = bob->messaging().enqueuePersist(noConversation);
    runTask(std::move(first));
    runTask(std::move(second));
    // A genuine message after the two bad ones: if a failure broke the chain, it would not be
    // stored.
    runTask(alice->messaging().sendText(dm, QStringLiteral("after")));
    ASSERT_TRUE(eventually([&] { return hasPayload(bob->messages(dm), "after"); }));
    const auto failed = bob->message(junk.envelope.id);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->decryptFailed);
    // The failed row keeps the ciphertext as received in place of a text, which is why readers
    // have to look at decryptFailed before they show a payload.
    EXPECT_EQ(failed->payload, junk.envelope.ciphertext);
    // Without a conversation there is no chat to file the failure under, so nothing is stored.
    EXPECT_FALSE(bob->message(noConversation.envelope.id));
}

TEST_F(Messaging, ARefusedCloudCopyOfAMeshDeliveryKeepsTheOwnRow) {
    auto alice = makeDevice("mr_a");
    auto bob = makeDevice("mr_b");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    Mesh mesh;
    // The peer is made visible before the engine is attached, so attaching has to pick up who is
    // already in sight; the check below confirms that it did.
    mesh.discovery.start();
    mesh.see(bob->current());
    const Session me = alice->current();
    runTask(alice->messaging().attachNearby(&mesh.discovery,
                                            IdentityBeacon{me.userId, me.deviceId, me.username, me.username, std::nullopt},
                                            &mesh.transport));
    ASSERT_TRUE(alice->messaging().isPeerNearby(bob->current().userId));

    // In a chat without the mesh a 403 removes the row and reaches the caller. Here the message
    // has already gone out over the mesh, so deleting the row would hide from Alice something her
    // peer may have.
    failEnvelopePosts(403, "forbidden", 1);
    runTask(alice->messaging().sendText(dm, QStringLiteral("over the air")));
    const auto own = alice->outgoing(dm);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].payload, QByteArray("over the air"));
    // The row stays in the outbox because the cloud copy has not been accepted.
    EXPECT_TRUE(own[0].pendingCloudUpload);
    EXPECT_EQ(alice->conversation(dm)->transportHint, QStringLiteral("both"));

    // The engine was given pointers into mesh, which is declared after alice and therefore
    // destroyed first. Detaching here keeps the engine from holding pointers to objects that are
    // gone.
    runTask(alice->messaging().detachNearby());
}

TEST_F(Messaging, ASendToAMeshOnlyChatWhileThePeerIsAwayGoesUnderTheCloudConversation) {
    auto alice = makeDevice("na_a");
    auto bob = makeDevice("na_b");
    const Session peer = bob->current();
    // The "nearby:" prefix marks a chat that exists on this device but has no conversation at the
    // service yet.
    const QString nearby = runTask(alice->messaging().startNearbyDm(peer.username, peer.userId, peer.username));
    ASSERT_TRUE(nearby.startsWith(QStringLiteral("nearby:")));

    // No mesh is attached, so the message cannot go over the air. The send has to obtain a cloud
    // conversation, move the chat to it and post there.
    runTask(alice->messaging().sendText(nearby, QStringLiteral("while you were away")));
    EXPECT_FALSE(alice->conversation(nearby));
    // Starting the chat from Bob's side finds the conversation of the same two people, and that is
    // how the test learns the cloud id.
    const QString dm = runTask(bob->messaging().startDm(alice->current().username));
    const auto own = alice->outgoing(dm);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].payload, QByteArray("while you were away"));
    EXPECT_FALSE(own[0].pendingCloudUpload);
    runTask(bob->messaging().syncThread(dm));
    EXPECT_TRUE(hasPayload(bob->messages(dm), "while you were away"));

    // An attachment, which never travels over the mesh, takes the same way.
    const QString other = runTask(alice->messaging().startNearbyDm(peer.username, peer.userId, peer.username));
    // After the move, the same peer leads to the cloud conversation and no second nearby chat is
    // made.
    EXPECT_EQ(other, dm);
    // A new peer is needed, because the chat with Bob can no longer be a nearby one.
    auto carol = makeDevice("na_c");
    const Session third = carol->current();
    const QString nearbyCarol = runTask(alice->messaging().startNearbyDm(third.username, third.userId, third.username));
    ASSERT_TRUE(nearbyCarol.startsWith(QStringLiteral("nearby:")));
    runTask(alice->messaging().sendAttachment(nearbyCarol, QByteArray("picture bytes"), std::nullopt,
                                              QStringLiteral("image/png"), QStringLiteral("p.png")));
    EXPECT_FALSE(alice->conversation(nearbyCarol));
    const QString dmCarol = runTask(carol->messaging().startDm(alice->current().username));
    const auto sent = alice->outgoing(dmCarol);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(MediaDescriptor::tryParse(sent[0].payload));
    EXPECT_FALSE(sent[0].pendingCloudUpload);
}

// The remap is one step for every reader: a mesh-only chat is never seen without its messages, nor its
// messages under the cloud id while the old row is still listed.
TEST_F(Messaging, TheRemapMovesAMeshOnlyChatInOneStep) {
    auto alice = makeDevice("rm_a");
    auto bob = makeDevice("rm_b");
    const Session peer = bob->current();
    const QString nearby = runTask(alice->messaging().startNearbyDm(peer.username, peer.userId, peer.username));
    ASSERT_TRUE(nearby.startsWith(QStringLiteral("nearby:")));
    // Three rows put straight into the table under the nearby id, as if heard over the mesh. The
    // number matters to the check in the handler below.
    for (int i = 0; i < 3; ++i)
        runTask(alice->db().localMessages.insert(LocalMessagesCompanion::insert(
            QStringLiteral("mesh-%1").arg(i), nearby, peer.deviceId, QByteArray("heard nearby"), QDateTime::currentDateTimeUtc())));

    // Gives the connection an object to hang on, so that it can be cut again by name.
    QObject watcher;
    QStringList halfStates;
    QObject::connect(&alice->db(), &AppDatabase::tablesUpdated, &watcher, [&](const QStringList&) {
        // What a chat list reading right now finds.
        const bool oldRow = alice->conversation(nearby).has_value();
        const std::size_t underOld = alice->messages(nearby).size();
        // Old row present with 3 messages, or absent with another number, is consistent. A row
        // with 0 messages (true against false) or no row with 3 (false against true) is a
        // half-done move and is recorded.
        if (oldRow != (underOld == 3)) halfStates << QStringLiteral("old row %1, %2 messages under it").arg(oldRow).arg(underOld);
    });
    // An outbox run is what triggers the move; nothing has to be waiting to be sent.
    runTask(alice->messaging().flushNearbyOutbox());
    // The handler captures local variables and is no longer needed once the move is over.
    QObject::disconnect(&alice->db(), nullptr, &watcher, nullptr);

    EXPECT_TRUE(halfStates.isEmpty()) << halfStates.join(QStringLiteral("; ")).toStdString();
    EXPECT_FALSE(alice->conversation(nearby));
    const QString dm = runTask(bob->messaging().startDm(alice->current().username));
    EXPECT_EQ(alice->messages(dm).size(), 3u);
}

TEST_F(Messaging, TypingFramesAreThrottledOnlyThePersonsEditsCountAndOneReceiptPerNewestMessage) {
    auto alice = makeDevice("alice");
    auto bob = makeDevice("bob");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    int typingFrames = 0;
    QStringList receipts;
    // Counts the frames as they reach Bob, so throttling is judged by what was really sent and not
    // by Alice's own state.
    QObject::connect(bob->messaging().cloudTransport(), &CloudTransport::controlEvents, [&](const OrderedJson& frame) {
        if (jsonString(frame, "type") == QStringLiteral("typing")) ++typingFrames;
        if (jsonString(frame, "type") == QStringLiteral("receipt"))
            receipts << jsonString(frame, "message_id").value_or(QString());
    });
    ConversationTyping shown(*bob->scope, dm);

    ConversationSignals screen(*alice->scope, dm, false);
    // Of these four calls just the first sends a frame. The second and fourth fall inside the
    // throttle, and the third is a change by the program, which does not count as typing.
    screen.composerEdited(true);   // "a"
    screen.composerEdited(true);   // "ab"
    screen.composerEdited(false);  // the program clearing the field
    screen.composerEdited(true);   // "abc"
    ASSERT_TRUE(eventually([&] { return shown.label() == QStringLiteral("Typing…"); }));
    alice->clock->offset += 2;  // two seconds after the first frame
    screen.composerEdited(true);
    // Two in total: one for the burst above and one for the edit after the pause.
    ASSERT_TRUE(eventually([&] { return typingFrames == 2; }));
    // The typist leaves 3 s after the last frame.
    ASSERT_TRUE(eventually([&] { return shown.label().isEmpty(); }, 6s));

    // In a channel nothing is ever sent.
    ConversationSignals channel(*alice->scope, dm, true);
    // Ten more seconds rule out the throttle as a reason for silence, so a missing frame is due to
    // the channel flag.
    alice->clock->offset += 10;
    channel.composerEdited(true);

    // Four calls and two receipts: the repeated "m-1" and the call without a message add nothing.
    screen.caughtUp(QStringLiteral("m-1"));
    screen.caughtUp(QStringLiteral("m-1"));
    screen.caughtUp(std::nullopt);
    screen.caughtUp(QStringLiteral("m-2"));
    ASSERT_TRUE(eventually([&] { return receipts.size() == 2; }));
    // Something that must not happen cannot be waited for, so the event loop is run for the full
    // 300 ms. A surplus frame would arrive in that time and break the counts below.
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(receipts, (QStringList{"m-1", "m-2"}));
    EXPECT_EQ(typingFrames, 2);

    // While the socket is down nothing is sent and nothing waits to be sent later.
    runTask(alice->messaging().stop());
    // A new message id and another ten seconds on the clock, so neither the one-receipt rule nor
    // the throttle can be why nothing is sent.
    screen.caughtUp(QStringLiteral("m-3"));
    alice->clock->offset += 10;
    screen.composerEdited(true);
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(receipts.size(), 2);
    EXPECT_EQ(typingFrames, 2);
}

TEST_F(Messaging, NewConversationsOpenOnlyWhileTheListIsShownAndFailuresBecomeSentences) {
    auto alice = makeDevice("alice");
    auto bob = makeDevice("bob");
    NewConversationController list(*alice->scope);
    QStringList opened, failed;
    QObject::connect(&list, &NewConversationController::openConversation, [&](const QString& p) { opened << p; });
    QObject::connect(&list, &NewConversationController::failed, [&](const QString& s) { failed << s; });

    // A blank name starts no work, so the controller is not busy even right after the call.
    list.startMessage(QStringLiteral("   "));
    EXPECT_FALSE(list.busy());
    list.startMessage(QStringLiteral("@") + bob->current().username);
    ASSERT_TRUE(eventually([&] { return !opened.isEmpty(); }));
    EXPECT_TRUE(opened.front().startsWith(QStringLiteral("/chats/")));

    NewGroupDraft draft(true);
    draft.addMember(bob->current().username);
    // The draft is passed by pointer and lives until the end of the test, well past the wait for
    // the result.
    list.startFromDraft(&draft, QStringLiteral(" News "));
    ASSERT_TRUE(eventually([&] { return opened.size() == 2; }));
    // The new conversation is known only by the path it was opened with, so the id is read back
    // from that path.
    const auto id = ViewingConversation::conversationIdFromPath(opened.back());
    ASSERT_TRUE(id);
    EXPECT_EQ(alice->conversation(*id)->type, QStringLiteral("channel"));

    list.startMessage(QStringLiteral("nobody_here_at_all"));
    ASSERT_TRUE(eventually([&] { return !failed.isEmpty(); }));
    EXPECT_FALSE(failed.front().isEmpty());

    // Leaving the list while a chat is being made: no navigation, no bar.
    list.startMessage(bob->current().username);
    // Called while the request is still under way. Its result, good or bad, has to be dropped,
    // since the person has moved on.
    list.leave();
    // Runs the event loop long enough for the request to finish. The counts then have to be the
    // same as before: 2 opened, 1 failed.
    spinUntil([] { return false; }, 1500ms);
    EXPECT_EQ(opened.size(), 2);
    EXPECT_EQ(failed.size(), 1);
}

TEST_F(Messaging, TheComposerClearsOnlyWhatWasSentAndKeepsTextAndReplyWhenASendFails) {
    auto alice = makeDevice("alice");
    auto bob = makeDevice("bob");
    const QString dm = runTask(alice->messaging().startDm(bob->current().username));
    ComposerController composer(*alice->scope, dm, false, nullptr);
    QStringList failures;
    QObject::connect(&composer, &ComposerController::failed, [&](const QString& s) { failures << s; });

    // The post waits at the service while the person goes on typing.
    OrderedJson stall = OrderedJson::object();
    stall["path"] = "/v1/envelopes";
    stall["method"] = "POST";
    service.devCall("POST", "/_dev/stall", stall);
    // The space at the end is not sent: Bob receives "first line".
    composer.edit(QStringLiteral("first line "));
    composer.send();
    // The sending state is set before send() returns, which is what lets the second press be
    // ignored.
    ASSERT_TRUE(composer.sending());
    composer.send();  // a second press while sending does nothing
    // Typing goes on only once the post is held at the service, so the text that was sent and the
    // text in the field are certain to differ when the answer comes.
    ASSERT_TRUE(eventually([&] {
        const auto held = parseJson(service.devCall("GET", "/_dev/stall"));
        return held && held->is_object() && held->value("stalled", 0) > 0;
    }));
    composer.edit(QStringLiteral("first line and more"));
    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(eventually([&] { return !composer.sending(); }));
    // What was sent is taken from the front of the field and the rest is kept: "first line and
    // more" without "first line" leaves "and more". Clearing the whole field would lose what was
    // typed during the send.
    EXPECT_EQ(composer.text(), QStringLiteral("and more"));
    ASSERT_TRUE(eventually([&] { return bob->messages(dm).size() == 1; }));
    // A single row also shows that the second press sent nothing.
    EXPECT_EQ(bob->messages(dm).front().payload, QByteArray("first line"));

    // A refused send keeps the text and the reply target and says why.
    runTask(alice->scope->blockedUsersController().block(bob->current().userId, bob->current().username));
    composer.setReplyTo(QStringLiteral("m-1"), QStringLiteral("quoted"), false);
    // Sends the rest from before as a reply to a now blocked peer, so the refusal comes from the
    // check ahead of sealing and no post is made.
    composer.send();
    ASSERT_TRUE(eventually([&] { return !failures.isEmpty(); }));
    EXPECT_EQ(failures.front(), QStringLiteral("You blocked this person on this device. Unblock them to send."));
    EXPECT_EQ(composer.text(), QStringLiteral("and more"));
    EXPECT_TRUE(composer.replying());
    EXPECT_EQ(composer.replyLabel(), QStringLiteral("Replying"));
}
