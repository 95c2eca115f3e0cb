#include "memory_stores.h"
#include "test_util.h"

#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/native_crypto.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QTemporaryDir>

#include <dlfcn.h>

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

// A library planted under native/build/ in the working folder (the old relative lookup) is never
// loaded, neither by default nor when named relatively. Runs before the test below sets the flag.
TEST(NativeCrypto, ALibraryPlantedInTheWorkingFolderIsNeverLoaded) {
    ASSERT_FALSE(nativeCryptoInitialised());
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString planted = work.filePath(QStringLiteral("native/build/libvelmor_client_crypto.so"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(planted).path()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELMOR_NATIVE_STUB), planted));
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    runTask(initNativeCrypto());
    runTask(initNativeCrypto(QStringLiteral("native/build/velmor_client_crypto")));
    runTask(initNativeCrypto(QStringLiteral("native/build/libvelmor_client_crypto.so")));
    QDir::setCurrent(before);
    EXPECT_FALSE(nativeCryptoInitialised());
    EXPECT_EQ(dlopen(planted.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the planted file was loaded";

    // The default is the program's own folder, absolute.
    const QString path = nativeCryptoLibraryPath();
    EXPECT_TRUE(QDir::isAbsolutePath(path));
    EXPECT_EQ(QFileInfo(path).path(), QCoreApplication::applicationDirPath());
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("velmor_client_crypto"));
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
