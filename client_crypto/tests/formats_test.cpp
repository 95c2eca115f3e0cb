#include "test_util.h"

#include "velmor/crypto/backup_vault.h"
#include "velmor/crypto/errors.h"
#include "velmor/crypto/media_cipher.h"
#include "velmor/crypto/safety_number.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

using namespace velmor;
using namespace velmor::crypto;
using velmor::test::expectFailure;
using velmor::test::runTask;

namespace {
QByteArray pseudoRandom(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    for (auto& c : b) c = char(QRandomGenerator::global()->bounded(256));
    return b;
}
}  // namespace

// ---- media cipher ----

TEST(MediaCipher, SizesRoundTripAndFreshKeys) {
    for (qsizetype size : {0, 1, 1000, 70000}) {
        SCOPED_TRACE(size);
        const QByteArray file = pseudoRandom(size);
        const MediaCiphertext sealed = runTask(MediaCipher().encrypt(file));
        EXPECT_EQ(sealed.bytes.size(), size + 16);
        EXPECT_EQ(sealed.material.key.size(), 32);
        EXPECT_EQ(sealed.material.nonce.size(), 12);
        EXPECT_TRUE(runTask(MediaCipher().decrypt(sealed.bytes, sealed.material)) == file);
    }
    const QByteArray file(100, 'f');
    const MediaCiphertext a = runTask(MediaCipher().encrypt(file));
    const MediaCiphertext b = runTask(MediaCipher().encrypt(file));
    EXPECT_FALSE(a.material.key == b.material.key);
    EXPECT_FALSE(a.material.nonce == b.material.nonce);
    EXPECT_FALSE(a.bytes == b.bytes);
}

TEST(MediaCipher, AnyChangedByteOrWrongMaterialFails) {
    const MediaCiphertext sealed = MediaCipher::encryptBlocking(QByteArray("attachment bytes"));
    for (qsizetype i = 0; i < sealed.bytes.size(); ++i) {
        QByteArray damaged = sealed.bytes;
        damaged[i] = char(damaged[i] ^ 0x80);
        EXPECT_THROW(MediaCipher::decryptBlocking(damaged, sealed.material), AuthenticationError) << "byte " << i;
    }
    MediaKeyMaterial wrongKey = sealed.material;
    wrongKey.key[0] = char(wrongKey.key[0] ^ 1);
    MediaKeyMaterial wrongNonce = sealed.material;
    wrongNonce.nonce[11] = char(wrongNonce.nonce[11] ^ 1);
    EXPECT_THROW(runTask(MediaCipher().decrypt(sealed.bytes, wrongKey)), AuthenticationError);
    EXPECT_THROW(runTask(MediaCipher().decrypt(sealed.bytes, wrongNonce)), AuthenticationError);
}

TEST(MediaCipher, ArgumentFaultsComeFirst) {
    const MediaKeyMaterial good{QByteArray(32, 'k'), QByteArray(12, 'n')};
    struct Case {
        QByteArray data;
        MediaKeyMaterial material;
        const char* error;
    };
    const Case cases[] = {
        {QByteArray(15, 'x'), {QByteArray(31, 'k'), good.nonce}, "AES-256 key must be 32 bytes"},
        {QByteArray(15, 'x'), {good.key, QByteArray(16, 'n')}, "GCM nonce must be 12 bytes"},
        {QByteArray(15, 'x'), good, "ciphertext too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        expectFailure<ArgumentError>([&] { runTask(MediaCipher().decrypt(c.data, c.material)); }, c.error);
    }
}

// ---- backup vault ----

TEST(BackupVault, SealedBlobLayoutAndRoundTrip) {
    OrderedJson doc = {{"version", 3}, {"messages", {{{"b", "héllo ✓"}}}}, {"flag", true}};
    const QString passphrase = QStringLiteral("correct horse ✓");
    const BackupVaultBlob blob = runTask(BackupVault().seal(doc, passphrase));
    const QByteArray wire = blob.encode();
    EXPECT_EQ(uchar(wire[0]), 0x01);
    EXPECT_EQ(uchar(wire[1]), 0x10);
    EXPECT_EQ(uchar(wire[18]), 0x0C);
    EXPECT_EQ(blob.cipherText.size(), toJsonBytes(doc).size() + 16);
    EXPECT_EQ(BackupVaultBlob::decode(wire), blob);

    const OrderedJson opened = runTask(BackupVault().open(BackupVaultBlob::decode(wire), passphrase));
    EXPECT_EQ(opened, doc);
    EXPECT_EQ(opened.begin().key(), "version");  // key order survives
    EXPECT_THROW(runTask(BackupVault().open(blob, QStringLiteral("correct horse"))), AuthenticationError);
    BackupVaultBlob damaged = blob;
    damaged.cipherText[0] = char(damaged.cipherText[0] ^ 1);
    EXPECT_THROW(runTask(BackupVault().open(damaged, passphrase)), AuthenticationError);
}

TEST(BackupVault, RefusalsBeforeKeyDerivation) {
    BackupVaultBlob good{1, QByteArray(16, 's'), QByteArray(12, 'n'), QByteArray(40, 'c')};
    auto open = [](BackupVaultBlob b, const char* pass) {
        return [b, pass] { runTask(BackupVault().open(b, QString::fromUtf8(pass))); };
    };
    // An empty passphrase wins over every fault of the blob.
    BackupVaultBlob odd{7, QByteArray(3, 's'), QByteArray(), QByteArray(2, 'c')};
    expectFailure<ArgumentError>(open(odd, ""), "password must not be empty");
    expectFailure<ArgumentError>([] { runTask(BackupVault().seal(OrderedJson::object(), QString())); },
                                 "password must not be empty");

    struct Case {
        const char* name;
        BackupVaultBlob blob;
        const char* error;
    };
    const Case cases[] = {
        {"version 2", {2, good.salt, good.nonce, good.cipherText}, "unsupported backup version 2"},
        {"15-byte ciphertext", {1, good.salt, good.nonce, QByteArray(15, 'c')}, "backup ciphertext too short"},
        {"15-byte salt", {1, QByteArray(15, 's'), good.nonce, good.cipherText}, "unsupported backup salt length"},
        {"empty salt", {1, QByteArray(), good.nonce, good.cipherText}, "unsupported backup salt length"},
        {"200-byte salt", {1, QByteArray(200, 's'), good.nonce, good.cipherText}, "unsupported backup salt length"},
        {"16-byte nonce", {1, good.salt, QByteArray(16, 'n'), good.cipherText}, "unsupported backup nonce length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure<FormatError>(open(c.blob, "pw"), c.error);
    }
    // Decoding reads the version without judging it.
    const QByteArray v2 = QByteArray(1, 2) + good.encode().sliced(1);
    EXPECT_EQ(BackupVaultBlob::decode(v2).version, 2);
    expectFailure<FormatError>(open(BackupVaultBlob::decode(v2), "pw"), "unsupported backup version 2");
}

TEST(BackupVault, DecodeAndEncodeFaults) {
    const QByteArray salt(16, 's');
    const QByteArray nonce(12, 'n');
    const QByteArray head = QByteArray::fromHex("0110") + salt;
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error;
    };
    const Case cases[] = {
        {"empty", QByteArray(), "backup blob too short"},
        {"3 bytes", QByteArray::fromHex("011000"), "backup blob too short"},
        {"salt cut", head.first(10), "backup salt truncated"},
        {"salt only", head, "backup nonce missing"},
        {"nonce cut", head + char(0x0C) + nonce.first(5), "backup nonce truncated"},
        {"no ciphertext", head + char(0x0C) + nonce, "backup ciphertext missing"},
        {"length bytes only", QByteArray::fromHex("01ff0000"), "backup salt truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure<FormatError>([&] { BackupVaultBlob::decode(c.bytes); }, c.error);
    }
    const BackupVaultBlob one = BackupVaultBlob::decode(head + char(0x0C) + nonce + "x");
    EXPECT_EQ(one.cipherText, "x");
    for (const auto& b : {BackupVaultBlob{1, QByteArray(256, 's'), nonce, "c"}, BackupVaultBlob{1, salt, QByteArray(256, 'n'), "c"}})
        expectFailure<StateError>([&] { b.encode(); }, "salt/nonce too long for wire format");
    EXPECT_EQ(BackupVaultBlob({1, QByteArray(255, 's'), nonce, "c"}).encode().size(), 3 + 255 + 12 + 1);
    EXPECT_EQ(uchar(BackupVaultBlob({0x1ff, salt, nonce, "c"}).encode()[0]), 0xff);
}

// ---- safety number ----

TEST(SafetyNumber, SymmetricAndShapedForDisplay) {
    const QByteArray a = QByteArray::fromHex("05") + QByteArray(32, '\xa1');
    const QByteArray b = QByteArray::fromHex("05") + QByteArray(32, '\x1a');
    const SafetyNumber ab = SafetyNumber::fromIdentityKeys(a, b);
    EXPECT_EQ(ab, SafetyNumber::fromIdentityKeys(b, a));
    EXPECT_EQ(ab.digits.size(), 71);
    EXPECT_EQ(ab.digits.count(QLatin1Char('\n')), 2);
    EXPECT_EQ(ab.digits.count(QLatin1Char(' ')), 9);
    const QStringList lines = ab.digits.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    for (const QString& line : lines) EXPECT_EQ(line.split(QLatin1Char(' ')).size(), 4);
    EXPECT_EQ(ab.fingerprint.size(), 64);
    EXPECT_EQ(ab.fingerprint, ab.fingerprint.toLower());
    // The smaller key (0x1a...) goes first.
    EXPECT_EQ(ab.fingerprint,
              QString::fromLatin1(QCryptographicHash::hash(b + a, QCryptographicHash::Sha512).first(32).toHex()));
}

TEST(SafetyNumber, PrefixKeyComesFirst) {
    const QByteArray shortKey = QByteArray::fromHex("0102");
    const QByteArray longKey = QByteArray::fromHex("010200");
    const SafetyNumber n = SafetyNumber::fromIdentityKeys(longKey, shortKey);
    EXPECT_EQ(n.fingerprint, QString::fromLatin1(QCryptographicHash::hash(shortKey + longKey, QCryptographicHash::Sha512)
                                                     .first(32)
                                                     .toHex()));
}

TEST(SafetyNumber, GroupValuesSpanTheFullRange) {
    // Find key pairs whose digest begins 00 01 and FF FF.
    const QByteArray base(33, '\x05');
    bool low = false, high = false;
    for (quint32 i = 0; i < 2'000'000 && !(low && high); ++i) {
        QByteArray other = base;
        other.append(reinterpret_cast<const char*>(&i), 4);
        const QByteArray d = QCryptographicHash::hash(base + other, QCryptographicHash::Sha512);
        if (!low && uchar(d[0]) == 0x00 && uchar(d[1]) == 0x01) {
            EXPECT_TRUE(SafetyNumber::fromIdentityKeys(other, base).digits.startsWith(QStringLiteral("00001 ")));
            low = true;
        }
        if (!high && uchar(d[0]) == 0xff && uchar(d[1]) == 0xff) {
            EXPECT_TRUE(SafetyNumber::fromIdentityKeys(base, other).digits.startsWith(QStringLiteral("65535 ")));
            high = true;
        }
    }
    EXPECT_TRUE(low && high);
}
