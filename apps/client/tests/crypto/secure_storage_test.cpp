#include "crypto/velmor_secure_storage.h"
#include "velmor/domain/errors.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace velmor;
using velmor::test::runTask;

namespace {

class VaultTest : public ::testing::Test {
protected:
    test::TempAppData appData;
    QString folder = QDir(appData.path()).filePath(QStringLiteral("velmor_secrets/vault"));
    std::filesystem::path keyFile = appData.root().toStdString() + "/config/Velmor/data-protection.key";

    std::unique_ptr<DesktopEncryptedFileSecretStore> makeStore() {
        return std::make_unique<DesktopEncryptedFileSecretStore>(
            folder, std::make_shared<platform::LinuxDataProtection>(keyFile, false),
            [](const QString& p) { platform::restrictOwner(p.toStdString()); });
    }
    QString file(const QString& name) const { return QDir(folder).filePath(name); }
    QByteArray bytesOf(const QString& name) const {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void put(const QString& name, const QByteArray& bytes) {
        QDir().mkpath(folder);
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static mode_t modeOf(const QString& path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 0777;
    }
};

}  // namespace

TEST_F(VaultTest, FirstUseCreatesSealedKeyAndEmptyVault) {
    auto store = makeStore();
    EXPECT_EQ(runTask(store->read(QStringLiteral("missing"))), std::nullopt);
    EXPECT_TRUE(QFile::exists(file(QStringLiteral("master.key"))));
    EXPECT_NE(bytesOf(QStringLiteral("master.key")).size(), 32);  // sealed, never the bare key
    EXPECT_EQ(bytesOf(QStringLiteral("secrets.vault")).size(), 30);  // nonce + "{}" + tag
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file(QStringLiteral("master.key"))), 0600u);
    EXPECT_EQ(modeOf(file(QStringLiteral("secrets.vault"))), 0600u);
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("secrets.vault.tmp"))));
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("secrets.vault.bak"))));
}

TEST_F(VaultTest, ValuesPersistAndNothingRemovesAKey) {
    {
        auto store = makeStore();
        runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
        runTask(store->write(QStringLiteral("b"), QStringLiteral("två")));
        runTask(store->write(QStringLiteral("a"), std::nullopt));
        runTask(store->remove(QStringLiteral("never-stored")));
    }
    auto reopened = makeStore();
    EXPECT_EQ(runTask(reopened->read(QStringLiteral("a"))), std::nullopt);
    EXPECT_EQ(runTask(reopened->read(QStringLiteral("b"))), QStringLiteral("två"));
    runTask(reopened->deleteAll());
    EXPECT_EQ(runTask(reopened->read(QStringLiteral("b"))), std::nullopt);
    EXPECT_TRUE(QFile::exists(file(QStringLiteral("master.key"))));
}

TEST_F(VaultTest, WritesStartedTogetherAllLand) {
    auto store = makeStore();
    std::vector<QCoro::Task<void>> writes;
    for (int i = 0; i < 20; ++i) writes.push_back(store->write(QStringLiteral("k%1").arg(i), QString::number(i)));
    auto readBack = store->read(QStringLiteral("k19"));
    for (auto& w : writes) runTask(std::move(w));
    EXPECT_EQ(runTask(std::move(readBack)), QStringLiteral("19"));
    auto fresh = makeStore();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(runTask(fresh->read(QStringLiteral("k%1").arg(i))), QString::number(i));
}

TEST_F(VaultTest, UnsealedKeyOfAnEarlierInstallationIsSealedAndKept) {
    {
        auto store = makeStore();
        runTask(store->write(QStringLiteral("token"), QStringLiteral("t")));
    }
    // Turn master.key back into the bare 32-byte key it seals.
    const QByteArray sealed = bytesOf(QStringLiteral("master.key"));
    platform::LinuxDataProtection dp(keyFile, false);
    const auto plain = dp.unseal(std::span(reinterpret_cast<const std::uint8_t*>(sealed.constData()), sealed.size()));
    put(QStringLiteral("master.key"), QByteArray(reinterpret_cast<const char*>(plain.data()), 32));

    auto store = makeStore();
    EXPECT_EQ(runTask(store->read(QStringLiteral("token"))), QStringLiteral("t"));
    EXPECT_NE(bytesOf(QStringLiteral("master.key")).size(), 32);
    auto again = makeStore();
    EXPECT_EQ(runTask(again->read(QStringLiteral("token"))), QStringLiteral("t"));
}

TEST_F(VaultTest, InterruptedKeyReplacementRecoversTheKey) {
    for (const char* copy : {"master.key.tmp", "master.key.bak"}) {
        {
            auto store = makeStore();
            runTask(store->write(QStringLiteral("s"), QString::fromLatin1(copy)));
        }
        ASSERT_TRUE(QFile::rename(file(QStringLiteral("master.key")), file(QString::fromLatin1(copy))));
        auto store = makeStore();
        EXPECT_EQ(runTask(store->read(QStringLiteral("s"))), QString::fromLatin1(copy)) << copy;
        EXPECT_TRUE(QFile::exists(file(QStringLiteral("master.key"))));
        QFile::remove(file(QString::fromLatin1(copy)));
    }
}

TEST_F(VaultTest, KeyThatCannotBeReadFailsAndDestroysNothing) {
    {
        auto store = makeStore();
        runTask(store->write(QStringLiteral("s"), QStringLiteral("kept")));
    }
    const QByteArray vault = bytesOf(QStringLiteral("secrets.vault"));
    put(QStringLiteral("master.key"), QByteArray(31, 'x'));  // wrong size, not sealed
    auto store = makeStore();
    EXPECT_THROW(runTask(store->read(QStringLiteral("s"))), StateError);
    // The failed opening is remembered.
    EXPECT_THROW(runTask(store->write(QStringLiteral("s"), QStringLiteral("new"))), StateError);
    EXPECT_EQ(bytesOf(QStringLiteral("secrets.vault")), vault);
    EXPECT_EQ(bytesOf(QStringLiteral("master.key")), QByteArray(31, 'x'));
}

TEST_F(VaultTest, RecoveryOrderOverDamagedFiles) {
    // A valid vault file holding a="good", made by the store itself.
    {
        auto store = makeStore();
        runTask(store->write(QStringLiteral("a"), QStringLiteral("good")));
    }
    const QByteArray good = bytesOf(QStringLiteral("secrets.vault"));
    QByteArray flipped = good;
    flipped[20] = static_cast<char>(flipped[20] ^ 0x40);

    struct Case {
        const char* name;
        QByteArray vault;  // empty: missing
        QByteArray tmp;
        QByteArray bak;
        std::optional<QString> expected;
        bool vaultRewritten;
    };
    const Case cases[] = {
        {"tmp after missing vault", {}, good, {}, QStringLiteral("good"), true},
        {"bak after damaged vault", flipped, {}, good, QStringLiteral("good"), true},
        {"truncated vault, no copies", good.left(27), {}, {}, std::nullopt, false},
        {"damaged everything", flipped, flipped, flipped, std::nullopt, false},
        {"bak only", {}, {}, good, QStringLiteral("good"), true},
    };
    for (const auto& c : cases) {
        for (const char* n : {"secrets.vault", "secrets.vault.tmp", "secrets.vault.bak"}) QFile::remove(file(QString::fromLatin1(n)));
        if (!c.vault.isEmpty()) put(QStringLiteral("secrets.vault"), c.vault);
        if (!c.tmp.isEmpty()) put(QStringLiteral("secrets.vault.tmp"), c.tmp);
        if (!c.bak.isEmpty()) put(QStringLiteral("secrets.vault.bak"), c.bak);
        auto store = makeStore();
        EXPECT_EQ(runTask(store->read(QStringLiteral("a"))), c.expected) << c.name;
        if (c.vaultRewritten) {
            auto check = makeStore();
            QFile::remove(file(QStringLiteral("secrets.vault.tmp")));
            QFile::remove(file(QStringLiteral("secrets.vault.bak")));
            EXPECT_EQ(runTask(check->read(QStringLiteral("a"))), QStringLiteral("good")) << c.name;
        } else if (!c.vault.isEmpty()) {
            EXPECT_EQ(bytesOf(QStringLiteral("secrets.vault")), c.vault) << c.name << ": left as it is";
        }
    }
}

TEST_F(VaultTest, DamageAfterOpeningKeepsTheValuesInMemory) {
    auto store = makeStore();
    runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
    put(QStringLiteral("secrets.vault"), QByteArray("garbage that is long enough to be read"));
    EXPECT_EQ(runTask(store->read(QStringLiteral("a"))), QStringLiteral("1"));
    runTask(store->write(QStringLiteral("b"), QStringLiteral("2")));
    auto reopened = makeStore();
    EXPECT_EQ(runTask(reopened->read(QStringLiteral("a"))), QStringLiteral("1"));
    EXPECT_EQ(runTask(reopened->read(QStringLiteral("b"))), QStringLiteral("2"));
}

TEST_F(VaultTest, NonStringValuesReadAsText) {
    // A vault whose JSON holds a number and a truth value, sealed with the store's own key through a
    // 32-byte master.key.
    const QByteArray key(32, '\x11');
    put(QStringLiteral("master.key"), key);
    // Produce a vault for that key by letting a store write it, then edit through the same key.
    {
        auto store = makeStore();
        runTask(store->write(QStringLiteral("n"), QStringLiteral("placeholder")));
    }
    // The store re-sealed master.key; now write a vault with non-string values directly with OpenSSL.
    extern QByteArray sealForTest(const QByteArray& key, const QByteArray& plain);
    put(QStringLiteral("secrets.vault"), sealForTest(key, QByteArray(R"({"n":5,"t":true,"s":"x"})")));
    auto store = makeStore();
    EXPECT_EQ(runTask(store->read(QStringLiteral("n"))), QStringLiteral("5"));
    EXPECT_EQ(runTask(store->read(QStringLiteral("t"))), QStringLiteral("true"));
    put(QStringLiteral("secrets.vault"), sealForTest(key, QByteArray(R"(["not an object"])")));
    auto other = makeStore();
    EXPECT_EQ(runTask(other->read(QStringLiteral("n"))), std::nullopt);
}

TEST_F(VaultTest, SurvivesBeingKilledMidWrite) {
    auto* rng = QRandomGenerator::global();
    int acknowledgedTotal = 0;
    for (int round = 0; round < 25; ++round) {
        const QString prefix = QStringLiteral("r%1k").arg(round);
        QProcess writer;
        writer.setProgram(QStringLiteral(VELMOR_VAULT_WRITER));
        writer.setArguments({folder, QString::fromStdString(keyFile.string()), prefix, QStringLiteral("400")});
        writer.start();
        ASSERT_TRUE(writer.waitForStarted());
        // Count the delay from the first acknowledged write, not from the start: a slow start (sanitizers,
        // a loaded machine) would otherwise kill every round before it writes anything.
        writer.waitForReadyRead(30000);
        const int killAfterMs = 5 + static_cast<int>(rng->bounded(60));
        writer.waitForFinished(killAfterMs);
        writer.kill();  // SIGKILL
        writer.waitForFinished();
        int acknowledged = -1;
        for (const QByteArray& line : writer.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) acknowledged = line.toInt();
        acknowledgedTotal += acknowledged + 1;

        auto store = makeStore();
        for (int i = 0; i <= acknowledged; ++i)
            ASSERT_EQ(runTask(store->read(prefix + QString::number(i))), QStringLiteral("value-%1").arg(i))
                << "round " << round << " lost write " << i;
    }
    EXPECT_GT(acknowledgedTotal, 0);
}

#include <openssl/evp.h>
#include <openssl/rand.h>

QByteArray sealForTest(const QByteArray& key, const QByteArray& plain) {
    QByteArray out(12 + plain.size() + 16, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    RAND_bytes(p, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()), p);
    EVP_EncryptUpdate(ctx, p + 12, &len, reinterpret_cast<const unsigned char*>(plain.constData()), plain.size());
    EVP_EncryptFinal_ex(ctx, p + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}
