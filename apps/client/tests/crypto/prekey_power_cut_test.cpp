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

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

struct Device : SignedInDevice {
    using SignedInDevice::SignedInDevice;
    Session current() { return scope->session().currentSession().value(); }
    int oneTimePrekeys() {
        crypto::SignalKeystore keystore(*store);
        const auto material = runTask(keystore.load());
        return material ? int(material->oneTimePrekeyRecords.size()) : -1;
    }
};

}  // namespace

TEST(PrekeyPowerCut, AFirstMessageOutlivesAPowerCutAfterItsKeyWent) {
    crypto::initSignalProtocol();
    PowerCutFiles& files = PowerCutFiles::install();
    DevService& service = DevService::get();
    TempAppData appData;
    files.watch(appData.path());
    auto alice = makeDevice<Device>(service, appData, QStringLiteral("cut_a"));
    auto bob = makeDevice<Device>(service, appData, QStringLiteral("cut_b"));
    // Alice's session is built from Bob's published bundle, one of his one-time pre-keys with it.
    const QString dm = runTask(alice->scope->messaging().startDm(bob->current().username));
    runTask(bob->scope->messaging().startDm(alice->current().username));
    bob->restart();  // everything so far on disk: the earlier durable state
    const int keysBefore = bob->oneTimePrekeys();

    IncomingEnvelope first;
    {
        std::shared_ptr<crypto::CryptoEngine> engine = alice->scope->cryptoEngine().state();
        crypto::MessageService messages(*engine);
        first.envelope = runTask(messages.sealDm(dm, QUuid::createUuid().toString(QUuid::WithoutBraces), "first",
                                                 bob->current().userId, alice->current().deviceId));
    }
    runTask(bob->scope->messaging().enqueuePersist(first));
    ASSERT_TRUE(runTask(bob->scope->database().localMessages.selectByKey(first.envelope.id)).has_value());
    ASSERT_EQ(bob->oneTimePrekeys(), keysBefore - 1) << "the message did not spend a one-time pre-key";

    files.cut(bob->folder);
    bob->close();
    files.restore();
    bob->open();
    EXPECT_EQ(bob->oneTimePrekeys(), keysBefore - 1) << "the vault is kept as it is";

    // The service hands the envelope over again, as it does to a device that did not take it.
    runTask(bob->scope->messaging().enqueuePersist(first));
    const auto row = runTask(bob->scope->database().localMessages.selectByKey(first.envelope.id));
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->decryptFailed) << "the first message can never be opened again";
    EXPECT_EQ(row->payload, QByteArray("first"));
}
