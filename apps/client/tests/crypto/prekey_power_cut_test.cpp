// A first message opened with a one-time pre-key, then a power cut: the database goes back to what
// was last flushed, the vault stays as it is. The message is either stored or can still be opened.
#include "data/local/app_database.h"
#include "power_cut_files.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QUuid>

#include <algorithm>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;
    Session current() { return scope->session().currentSession().value(); }
    QList<QByteArray> oneTimePrekeys() {
        crypto::SignalKeystore keystore(*store);
        const auto material = runTask(keystore.load());
        return material ? material->oneTimePrekeyRecords : QList<QByteArray>();
    }
};

// How many of `before` are still among `now` (a top-up may have added others).
int kept(const QList<QByteArray>& before, const QList<QByteArray>& now) {
    return int(std::count_if(before.begin(), before.end(), [&](const QByteArray& r) { return now.contains(r); }));
}

}  // namespace

// Three first messages queued together, each from a new sender and each spending one of Bob's
// one-time pre-keys, then a power cut.
TEST(PrekeyPowerCut, FirstMessagesOutliveAPowerCutAfterTheirKeysWent) {
    crypto::initSignalProtocol();
    PowerCutFiles& files = PowerCutFiles::install();
    DevService& service = DevService::get();
    TempAppData appData;
    files.watch(appData.path());
    auto bob = makeDevice<Device>(service, appData, QStringLiteral("cut_b"));
    std::vector<std::unique_ptr<Device>> senders;
    std::vector<QString> conversations;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(makeDevice<Device>(service, appData, QStringLiteral("cut_a")));
        // The sender's session is built from Bob's published bundle, one of his one-time pre-keys with it.
        conversations.push_back(runTask(senders.back()->scope->messaging().startDm(bob->current().username)));
        runTask(bob->scope->messaging().startDm(senders.back()->current().username));
    }
    bob->restart();  // everything so far on disk: the earlier durable state
    const QList<QByteArray> keysBefore = bob->oneTimePrekeys();

    std::vector<IncomingEnvelope> firsts;
    for (std::size_t i = 0; i < senders.size(); ++i) {
        std::shared_ptr<crypto::CryptoEngine> engine = senders[i]->scope->cryptoEngine().state();
        crypto::MessageService messages(*engine);
        IncomingEnvelope first;
        first.envelope = runTask(messages.sealDm(conversations[i], QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                 "first " + QByteArray::number(int(i)), bob->current().userId,
                                                 senders[i]->current().deviceId));
        firsts.push_back(first);
    }
    auto deliver = [&] {
        std::vector<QCoro::Task<void>> steps;
        for (const IncomingEnvelope& e : firsts) steps.push_back(bob->scope->messaging().enqueuePersist(e));
        for (auto& step : steps) runTask(std::move(step));
    };
    deliver();
    for (const IncomingEnvelope& e : firsts)
        ASSERT_TRUE(runTask(bob->scope->database().localMessages.selectByKey(e.envelope.id)).has_value());
    const QList<QByteArray> keysAfter = bob->oneTimePrekeys();
    ASSERT_EQ(kept(keysBefore, keysAfter), keysBefore.size() - 3) << "the messages did not spend one-time pre-keys";

    files.cut(bob->folder);
    bob->close();
    files.restore();
    bob->open();
    QList<QByteArray> spent;
    for (const QByteArray& r : keysBefore)
        if (!keysAfter.contains(r)) spent.append(r);
    EXPECT_EQ(kept(spent, bob->oneTimePrekeys()), 0) << "the vault is kept as it is: the spent keys stay gone";

    // The service hands the envelopes over again, as it does to a device that did not take them.
    deliver();
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        const auto row = runTask(bob->scope->database().localMessages.selectByKey(firsts[i].envelope.id));
        ASSERT_TRUE(row.has_value()) << i;
        EXPECT_FALSE(row->decryptFailed) << "first message " << i << " can never be opened again";
        EXPECT_EQ(row->payload, "first " + QByteArray::number(int(i)));
    }
}
