// A receiving program killed at random points: every message whose key its session has spent is
// stored, so after a restart each envelope delivered again is either there already or opens.

#include "data/local/app_database.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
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

}  // namespace

TEST(IncomingChainKill, EverySpentMessageKeyHasItsMessageRow) {
    crypto::initSignalProtocol();
    DevService& service = DevService::get();
    TempAppData appData;
    auto alice = makeDevice<Device>(service, appData, QStringLiteral("kill_a"));
    auto bob = makeDevice<Device>(service, appData, QStringLiteral("kill_b"));
    const QString dm = runTask(alice->scope->messaging().startDm(bob->current().username));
    runTask(bob->scope->messaging().startDm(alice->current().username));
    // One message each way first, so what the rounds send are plain ratchet messages.
    {
        IncomingEnvelope hello;
        hello.envelope = seal(*alice, *bob, dm, "hello");
        runTask(bob->scope->messaging().enqueuePersist(hello));
        IncomingEnvelope reply;
        reply.envelope = seal(*bob, *alice, dm, "hi");
        runTask(alice->scope->messaging().enqueuePersist(reply));
    }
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
