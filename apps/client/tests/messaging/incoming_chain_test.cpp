// The incoming chain over real devices of the local service: envelopes queued together, one of
// them failing to store, and a receiving program killed at random points.

#include "data/local/app_database.h"
#include "conversations/message_payload.h"
#include "network/api_client.h"
#include "providers/messaging_bundle.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;
    Session current() { return scope->session().currentSession().value(); }
};

Envelope seal(Device& from, Device& to, const QString& conversationId, const QByteArray& plaintext) {
    std::shared_ptr<crypto::CryptoEngine> engine = from.scope->cryptoEngine().state();
    crypto::MessageService service(*engine);
    return runTask(service.sealDm(conversationId, QUuid::createUuid().toString(QUuid::WithoutBraces), plaintext,
                                  to.current().userId, from.current().deviceId));
}

QByteArray line(const Envelope& e) {
    return e.id.toUtf8() + '\t' + e.conversationId->toUtf8() + '\t' + e.senderDeviceId.toUtf8() + '\t' +
           e.ciphertext.toBase64() + '\t' + QByteArray::number(e.createdAt.toMSecsSinceEpoch()) + '\n';
}

// Two devices with one message each way already exchanged, so what follows are ratchet messages.
struct Pair {
    DevService& service = DevService::get();
    TempAppData appData;
    std::unique_ptr<Device> alice = makeDevice<Device>(service, appData, QStringLiteral("chain_a"));
    std::unique_ptr<Device> bob = makeDevice<Device>(service, appData, QStringLiteral("chain_b"));
    QString dm;

    Pair() {
        dm = runTask(alice->scope->messaging().startDm(bob->current().username));
        runTask(bob->scope->messaging().startDm(alice->current().username));
        IncomingEnvelope hello;
        hello.envelope = seal(*alice, *bob, dm, "hello");
        runTask(bob->scope->messaging().enqueuePersist(hello));
        IncomingEnvelope reply;
        reply.envelope = seal(*bob, *alice, dm, "hi");
        runTask(alice->scope->messaging().enqueuePersist(reply));
    }
    IncomingEnvelope toBob(const QByteArray& plaintext) {
        IncomingEnvelope e;
        e.envelope = seal(*alice, *bob, dm, plaintext);
        return e;
    }
    std::optional<LocalMessage> atBob(const QString& id) {
        return runTask(bob->scope->database().localMessages.selectByKey(id));
    }
};

class IncomingChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }
};

}  // namespace

// Queued together, the envelopes are handled in order (an edit finds the message before it), and
// one whose row cannot be written fails alone: the others are stored, and its key stays unspent.
TEST_F(IncomingChain, AFailingEnvelopeDoesNotTakeItsBatchDown) {
    Pair p;
    std::vector<IncomingEnvelope> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(p.toBob("message " + QByteArray::number(i)));
        if (i == 2) sent.push_back(p.toBob(MessageActions::encodeEditControl(QStringLiteral("edited"), sent[2].envelope.id)));
    }
    const QString refused = sent[5].envelope.id;  // "message 4"
    runTask(p.bob->scope->database().customStatement(
        QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON local_messages WHEN NEW.id = ? "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END")
            .replace(QStringLiteral("?"), QStringLiteral("'%1'").arg(refused))));
    std::vector<QCoro::Task<void>> steps;
    for (const IncomingEnvelope& e : sent) steps.push_back(p.bob->scope->messaging().enqueuePersist(e));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (sent[i].envelope.id == refused)
            EXPECT_ANY_THROW(runTask(std::move(steps[i])));
        else
            EXPECT_NO_THROW(runTask(std::move(steps[i]))) << "envelope " << i;
    }
    EXPECT_FALSE(p.atBob(refused));
    for (int i : {0, 1, 3, 5, 6, 7, 8, 9}) {
        const std::size_t at = std::size_t(i <= 2 ? i : i + 1);
        const auto row = p.atBob(sent[at].envelope.id);
        ASSERT_TRUE(row) << "message " << i;
        EXPECT_FALSE(row->decryptFailed);
        EXPECT_EQ(row->payload, "message " + QByteArray::number(i));
    }
    const auto edited = p.atBob(sent[2].envelope.id);
    ASSERT_TRUE(edited);
    EXPECT_TRUE(MessageActions::isEdited(edited->payload));
    EXPECT_EQ(DisappearingPayload::unwrapTextBody(edited->payload).value_or(QString()), QStringLiteral("edited"));
    EXPECT_FALSE(p.atBob(sent[3].envelope.id)) << "a control is never stored as a message";

    // Delivered again once the row can be written, it still opens.
    runTask(p.bob->scope->database().customStatement(QStringLiteral("DROP TRIGGER temp.refuse")));
    runTask(p.bob->scope->messaging().enqueuePersist(sent[5]));
    const auto late = p.atBob(refused);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->decryptFailed);
    EXPECT_EQ(late->payload, "message 4");
}

// A receiving program killed at random points: every message whose key its session has spent is
// stored, so after a restart each envelope delivered again is either there already or opens.
TEST_F(IncomingChain, EverySpentMessageKeyHasItsMessageRow) {
    Pair p;
    DevService& service = p.service;
    TempAppData& appData = p.appData;
    Device* alice = p.alice.get();
    Device* bob = p.bob.get();
    const QString dm = p.dm;
    const QString envelopeFile = appData.file(QStringLiteral("envelopes.txt"));
    auto* rng = QRandomGenerator::global();
    int killedWhileReceiving = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<IncomingEnvelope> sent;
        QByteArray lines;
        for (int i = 0; i < 400; ++i) {
            IncomingEnvelope e;
            e.envelope = seal(*alice, *bob, dm, QStringLiteral("round %1 message %2").arg(round).arg(i).toUtf8());
            lines += line(e.envelope);
            sent.push_back(e);
        }
        {
            QFile out(envelopeFile);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(lines);
        }
        bob->close();
        QProcess receiver;
        receiver.start(QStringLiteral(VELMOR_CHAIN_RECEIVER), {bob->folder, service.baseUrl, service.pin, envelopeFile});
        ASSERT_TRUE(receiver.waitForStarted());
        // The delay counts from "ready", so a slow start does not kill every round before it receives.
        ASSERT_TRUE(receiver.waitForReadyRead(60000)) << "round " << round;
        // Early rounds die within milliseconds of the start, later ones anywhere in the run or after.
        receiver.waitForFinished(static_cast<int>(rng->bounded(5 + round * 15)));
        if (!receiver.readAll().contains("done")) ++killedWhileReceiving;
        receiver.kill();
        receiver.waitForFinished();

        bob->open();
        // Delivered again (as a thread sync would): each one is stored once, or opens now.
        std::vector<QCoro::Task<void>> steps;
        for (const IncomingEnvelope& e : sent) steps.push_back(bob->scope->messaging().enqueuePersist(e));
        for (auto& step : steps) runTask(std::move(step));
        for (int i = 0; i < int(sent.size()); ++i) {
            const auto row = runTask(bob->scope->database().localMessages.selectByKey(sent[std::size_t(i)].envelope.id));
            ASSERT_TRUE(row.has_value()) << "round " << round << ": message " << i << " was lost";
            EXPECT_FALSE(row->decryptFailed) << "round " << round << ": message " << i;
            EXPECT_EQ(row->payload, QStringLiteral("round %1 message %2").arg(round).arg(i).toUtf8());
        }
    }
    EXPECT_GT(killedWhileReceiving, 0);
}

// A stop (sign-out, the program closing) waits for the batch in flight, which still stores its
// message: the stores and the database under it are taken away only after it.
TEST_F(IncomingChain, AStopWaitsForTheBatchInFlight) {
    Pair p;
    QSemaphore hold;
    auto holding = p.bob->scope->database().transaction([&hold](Transaction&) { hold.acquire(); });
    const IncomingEnvelope late = p.toBob("late");
    bool stored = false, stopped = false;
    QCoro::connect(p.bob->scope->messaging().enqueuePersist(late), &p.bob->scope->messaging(), [&] { stored = true; });
    QCoro::connect(p.bob->scope->messaging().stop(), &p.bob->scope->messaging(), [&] { stopped = true; });
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped) << "the stop came back while its batch waited for the database";
    hold.release();
    runTask(std::move(holding));
    ASSERT_TRUE(spinUntil([&] { return stopped; }));
    EXPECT_TRUE(stored);
    EXPECT_TRUE(p.atBob(late.envelope.id).has_value());
}

// Envelopes queued behind the batch in flight when a stop comes are handled before the stop ends:
// none is reported handled without its row, and none is left for nobody to deliver again.
TEST_F(IncomingChain, AStopHandlesWhatWasQueuedBeforeIt) {
    Pair p;
    QSemaphore hold;
    auto holding = p.bob->scope->database().transaction([&hold](Transaction&) { hold.acquire(); });
    std::vector<IncomingEnvelope> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(p.toBob("queued " + QByteArray::number(i)));
    // 1: reported handled; -1: reported failed; 0: not yet told.
    std::vector<int> told(sent.size(), 0);
    auto record = [](QCoro::Task<void> step, int& outcome) -> QCoro::Task<void> {
        try {
            co_await step;
            outcome = 1;
        } catch (...) {
            outcome = -1;
        }
    };
    std::vector<QCoro::Task<void>> watching;
    // The first one's batch waits for the database; the others queue behind it.
    for (std::size_t i = 0; i < sent.size(); ++i)
        watching.push_back(record(p.bob->scope->messaging().enqueuePersist(sent[i]), told[i]));
    bool stopped = false;
    QCoro::connect(p.bob->scope->messaging().stop(), &p.bob->scope->messaging(), [&] { stopped = true; });
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_NE(told[i], 1) << "envelope " << i << " was reported handled before anything was stored";
    hold.release();
    runTask(std::move(holding));
    ASSERT_TRUE(spinUntil([&] { return stopped; }));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(told[i], 1) << "envelope " << i;
        const auto row = p.atBob(sent[i].envelope.id);
        ASSERT_TRUE(row.has_value()) << "envelope " << i << " was lost at the stop";
        EXPECT_FALSE(row->decryptFailed);
        EXPECT_EQ(row->payload, "queued " + QByteArray::number(int(i)));
    }
}

// Anyone in range can send under a name nobody has a chat with: of such a sender's packets waiting
// to be opened only the newest eight stay, and they open into one new chat.
TEST_F(IncomingChain, AMeshSenderWithoutAChatKeepsOnlyItsNewestPacketsWaiting) {
    DevService& service = DevService::get();
    TempAppData appData;
    auto alice = makeDevice<Device>(service, appData, QStringLiteral("hold_a"));
    auto bob = makeDevice<Device>(service, appData, QStringLiteral("hold_b"));
    const Session a = alice->current(), b = bob->current();
    const OrderedJson bundle = runTask(alice->scope->apiClient().fetchPrekeyBundle(a, b.username));
    runTask(alice->scope->cryptoEngine().state()->ensureSessionFromBundle(bundleFromJson(bundle)));
    std::vector<IncomingEnvelope> sent;
    for (int i = 0; i < 30; ++i) {
        IncomingEnvelope e;
        e.transport = TransportKind::nearby;
        e.envelope = seal(*alice, *bob, QStringLiteral("mesh"), "burst " + QByteArray::number(i));
        e.envelope.senderUserId = a.userId;
        e.envelope.recipientUserIds = {b.userId};
        sent.push_back(e);
    }
    // The burst arrives while the database is busy, so every packet waits unopened together.
    QSemaphore hold;
    auto holding = bob->scope->database().transaction([&hold](Transaction&) { hold.acquire(); });
    std::vector<QCoro::Task<void>> steps;
    for (const IncomingEnvelope& e : sent) steps.push_back(bob->scope->messaging().enqueuePersist(e));
    hold.release();
    runTask(std::move(holding));
    for (auto& step : steps) runTask(std::move(step));

    const QString chat = nearbyConversationId(a.userId, b.userId);
    const auto stored = runTask(bob->scope->database().localMessages.select());
    EXPECT_EQ(stored.size(), 8u);
    for (int i = 0; i < 30; ++i) {
        const auto row = runTask(bob->scope->database().localMessages.selectByKey(sent[std::size_t(i)].envelope.id));
        EXPECT_EQ(row.has_value(), i >= 22) << "burst " << i;
        if (!row) continue;
        EXPECT_FALSE(row->decryptFailed);
        EXPECT_EQ(row->payload, "burst " + QByteArray::number(i));
        EXPECT_EQ(row->conversationId, chat);
    }
    const auto chats = runTask(bob->scope->database().localConversations.select());
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].id, chat);
}
