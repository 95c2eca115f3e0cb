#include "memory_stores.h"
#include "test_util.h"

#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/native_crypto.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <QLibrary>

using namespace velmor;
using namespace velmor::crypto;
using velmor::test::runTask;

namespace {
PeerPrekeyBundle bundleFor(const QString& user, QByteArray identityKey) {
    PeerPrekeyBundle b;
    b.userId = user;
    b.username = user + "_name";
    b.deviceId = "dev-1";
    b.identityKey = std::move(identityKey);
    b.registrationId = 77;
    return b;
}
}  // namespace

TEST(PreparingCryptoEngine, StoresBundleAndPlaceholderButRefusesToSeal) {
    test::MemorySessionStore sessions;
    PreparingCryptoEngine engine(sessions);
    EXPECT_FALSE(engine.isReady());
    EXPECT_FALSE(runTask(engine.hasSession("peer")));

    for (int keyLength : {0, 5, 32, 33}) {
        SCOPED_TRACE(keyLength);
        const QString peer = QStringLiteral("peer-%1").arg(keyLength);
        QByteArray key(keyLength, Qt::Uninitialized);
        for (int i = 0; i < keyLength; ++i) key[i] = char(i + 1);
        runTask(engine.ensureSessionFromBundle(bundleFor(peer, key)));
        EXPECT_TRUE(runTask(engine.hasSession(peer)));
        const QByteArray blob = sessions.blobs.at(peer);
        EXPECT_EQ(blob.size(), 3 + std::min(32, keyLength));
        EXPECT_EQ(blob.first(3), QByteArray("P2\0", 3));
        EXPECT_EQ(blob.sliced(3), key.first(std::min(32, keyLength)));
        EXPECT_TRUE(PlaceholderSessionBlob::isPlaceholder(blob));
        EXPECT_EQ(sessions.bundles.at(peer), bundleFor(peer, key));
    }
    const std::size_t stored = sessions.blobs.size();
    EXPECT_THROW(runTask(engine.encryptDm("hi", "peer-5")), UnsupportedError);
    Envelope e;
    e.ciphertext = "x";
    EXPECT_THROW(runTask(engine.decryptDm(e, "peer-5")), UnsupportedError);
    EXPECT_EQ(sessions.blobs.size(), stored);
}

TEST(PreparingCryptoEngine, EmptyBlobIsNoSession) {
    test::MemorySessionStore sessions;
    sessions.blobs["peer"] = QByteArray();
    EXPECT_FALSE(runTask(PreparingCryptoEngine(sessions).hasSession("peer")));
    EXPECT_FALSE(PlaceholderSessionBlob::isPlaceholder(QByteArray("P2", 2)));
    EXPECT_FALSE(PlaceholderSessionBlob::isPlaceholder(QByteArray("P3\0", 3)));
}

TEST(PeerPrekeyBundle, CompleteForPqxdhNeedsEverySignedAndKyberPart) {
    PeerPrekeyBundle full = bundleFor("u", "ik");
    full.signedPrekeyId = 1;
    full.signedPrekeyPublicKey = "spk";
    full.signedPrekeySignature = "sig";
    full.kyberPrekeyId = 1;
    full.kyberPrekeyPublicKey = "kpk";
    full.kyberPrekeySignature = "ksig";
    EXPECT_TRUE(full.isCompleteForPqxdh());  // no one-time pre-key needed
    auto without = [&](auto member) {
        PeerPrekeyBundle b = full;
        (b.*member).reset();
        return b.isCompleteForPqxdh();
    };
    EXPECT_FALSE(without(&PeerPrekeyBundle::signedPrekeyId));
    EXPECT_FALSE(without(&PeerPrekeyBundle::signedPrekeyPublicKey));
    EXPECT_FALSE(without(&PeerPrekeyBundle::signedPrekeySignature));
    EXPECT_FALSE(without(&PeerPrekeyBundle::kyberPrekeyId));
    EXPECT_FALSE(without(&PeerPrekeyBundle::kyberPrekeyPublicKey));
    EXPECT_FALSE(without(&PeerPrekeyBundle::kyberPrekeySignature));
    PeerPrekeyBundle negative = full;
    negative.registrationId = -1;
    EXPECT_FALSE(negative.isCompleteForPqxdh());
}

TEST(NativeCrypto, FailureIsQuietAndRetriedSuccessRunsOnce) {
    // The default location does not exist in a test's working folder.
    runTask(initNativeCrypto());
    EXPECT_FALSE(nativeCryptoInitialised());
    runTask(initNativeCrypto(QStringLiteral(VELMOR_NATIVE_STUB_NO_INIT)));
    EXPECT_FALSE(nativeCryptoInitialised());

    runTask(initNativeCrypto(QStringLiteral(VELMOR_NATIVE_STUB)));
    EXPECT_TRUE(nativeCryptoInitialised());
    runTask(initNativeCrypto(QStringLiteral(VELMOR_NATIVE_STUB)));
    auto calls = reinterpret_cast<int (*)()>(QLibrary::resolve(QStringLiteral(VELMOR_NATIVE_STUB), "native_stub_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 1);
}
