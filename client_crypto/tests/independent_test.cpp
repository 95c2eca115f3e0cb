// Checks the wire forms against independent code: Python's cryptography package for AES-GCM and
// hashes, the reference Argon2 command line for key derivation.

#include "memory_stores.h"
#include "test_util.h"

#include "velmor/crypto/backup_vault.h"
#include "velmor/crypto/errors.h"
#include "velmor/crypto/media_cipher.h"
#include "velmor/crypto/safety_number.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"
#include "velmor/test/support.h"

#include <QProcess>
#include <QRandomGenerator>

using namespace velmor;
using namespace velmor::crypto;
using velmor::test::expectFailure;
using velmor::test::runTask;

namespace {

std::string hex(const QByteArray& b) { return b.toHex().toStdString(); }
QByteArray unhex(const OrderedJson& v) { return QByteArray::fromHex(QByteArray::fromStdString(v.get<std::string>())); }

QByteArray randomData(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    for (auto& c : b) c = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// One request to the independent implementation. Failures report the exit code and the last line of
// its error output only, never the request (it holds keys).
OrderedJson independent(const OrderedJson& request) {
    QProcess p;
    p.start(QStringLiteral(VELMOR_TEST_PYTHON), {QStringLiteral(VELMOR_INDEPENDENT_CHECK)});
    if (!p.waitForStarted(10000)) {
        ADD_FAILURE() << "could not start " << VELMOR_TEST_PYTHON;
        return {};
    }
    p.write(toJsonBytes(request));
    p.closeWriteChannel();
    p.waitForFinished(120000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QList<QByteArray> err = p.readAllStandardError().trimmed().split('\n');
        ADD_FAILURE() << "independent check failed (exit " << p.exitCode() << "): " << err.last().toStdString();
        return {};
    }
    auto answer = parseJsonObject(p.readAllStandardOutput());
    if (!answer) ADD_FAILURE() << "independent check gave no JSON";
    return answer.value_or(OrderedJson::object());
}

}  // namespace

TEST(IndependentCheck, MediaBothWays) {
    const QByteArray file = randomData(5000);
    const MediaCiphertext ours = runTask(MediaCipher().encrypt(file));
    const OrderedJson opened = independent(
        {{"op", "media-open"}, {"key", hex(ours.material.key)}, {"nonce", hex(ours.material.nonce)}, {"data", hex(ours.bytes)}});
    EXPECT_TRUE(unhex(opened["plain"]) == file);

    const OrderedJson theirs = independent({{"op", "media-seal"}, {"plain", hex(file)}});
    const MediaKeyMaterial material{unhex(theirs["key"]), unhex(theirs["nonce"])};
    EXPECT_TRUE(runTask(MediaCipher().decrypt(unhex(theirs["data"]), material)) == file);
}

TEST(IndependentCheck, BackupBothWays) {
    const QString passphrase = QStringLiteral("Tr0ub4dor & ✓ schön");
    const OrderedJson doc = {{"version", 3}, {"conversations", {{{"id", "c1"}, {"title", "Grüße"}}}}, {"n", 42}};

    // The command-line tool takes the salt as an argument, so it cannot carry a zero byte; reseal
    // until the random salt has none (about one in sixteen has one).
    BackupVaultBlob ours;
    for (int i = 0; i < 50; ++i) {
        ours = runTask(BackupVault().seal(doc, passphrase));
        if (!ours.salt.contains('\0')) break;
    }
    ASSERT_FALSE(ours.salt.contains('\0'));
    const OrderedJson opened =
        independent({{"op", "backup-open"}, {"blob", hex(ours.encode())}, {"passphrase", toStd(passphrase)}});
    EXPECT_EQ(opened["document"], doc);

    const OrderedJson theirs = independent({{"op", "backup-seal"}, {"document", doc}, {"passphrase", toStd(passphrase)}});
    const BackupVaultBlob blob = BackupVaultBlob::decode(unhex(theirs["blob"]));
    EXPECT_EQ(runTask(BackupVault().open(blob, passphrase)), doc);
    EXPECT_THROW(runTask(BackupVault().open(blob, passphrase + "x")), AuthenticationError);

    // A correctly sealed list is still not a backup document.
    const OrderedJson list = independent({{"op", "backup-seal"}, {"document", {1, 2, 3}}, {"passphrase", "pw"}});
    expectFailure<FormatError>(
        [&] { runTask(BackupVault().open(BackupVaultBlob::decode(unhex(list["blob"])), QStringLiteral("pw"))); },
        "backup plaintext must be a JSON object");
}

TEST(IndependentCheck, SafetyNumberMatchesOnBothSides) {
    struct Pair {
        QByteArray a, b;
    };
    const Pair pairs[] = {
        {QByteArray(1, 0x05) + randomData(32), QByteArray(1, 0x05) + randomData(32)},
        {QByteArray::fromHex("0580ff"), QByteArray::fromHex("05807f")},  // differs in a byte above 0x7f
        {QByteArray::fromHex("0102"), QByteArray::fromHex("010200")},    // prefix
    };
    for (const Pair& p : pairs) {
        const OrderedJson expected = independent({{"op", "safety"}, {"a", hex(p.a)}, {"b", hex(p.b)}});
        for (const SafetyNumber& n : {SafetyNumber::fromIdentityKeys(p.a, p.b), SafetyNumber::fromIdentityKeys(p.b, p.a)}) {
            EXPECT_EQ(n.digits, fromStd(expected["digits"].get<std::string>()));
            EXPECT_EQ(n.fingerprint, fromStd(expected["fingerprint"].get<std::string>()));
        }
    }
}

TEST(IndependentCheck, GroupFrameBothWays) {
    test::MemorySecretStore secrets;
    DurableSenderKeyStore store(secrets, QStringLiteral("k"));
    GroupMessageService service(store);
    const QString group = QStringLiteral("g1");
    runTask(service.sealGroup(group, "e0", "skip", "d1", "u1"));
    const Envelope ours = runTask(service.sealGroup(group, "e1", "sealed by us", "d1", "u1"));
    const QByteArray chain = runTask(store.load(group, "d1", "u1"))->keyBlob.first(32);
    const OrderedJson opened = independent({{"op", "group-open"}, {"chain", hex(chain)}, {"frame", hex(ours.ciphertext)}});
    EXPECT_EQ(opened["iteration"], 1);
    EXPECT_EQ(unhex(opened["plain"]), "sealed by us");

    const QByteArray peerChain = randomData(32);
    runTask(service.installPeerKey(group, peerChain + QByteArray(4, '\0'), "d2", "u2"));
    const OrderedJson theirs =
        independent({{"op", "group-seal"}, {"chain", hex(peerChain)}, {"iteration", 4000000000u}, {"plain", hex("from them")}});
    Envelope e;
    e.type = EnvelopeType::group;
    e.conversationId = group;
    e.senderDeviceId = "d2";
    e.ciphertext = unhex(theirs["frame"]);
    EXPECT_EQ(runTask(service.openGroup(e, "d2", "u2")), "from them");
}
