#include "crypto/velmor_secure_storage.h"
#include "velmor/domain/errors.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

using namespace velmor;
using velmor::test::runTask;

namespace {

class VaultTest : public ::testing::Test {
public:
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

// The program may close while writes are in flight or waiting their turn: they still land, and
// nothing they do afterwards touches the closed store.
TEST_F(VaultTest, WritesOutliveTheStoreThatStartedThem) {
    auto store = makeStore();
    std::vector<QCoro::Task<void>> writes;
    for (int i = 0; i < 5; ++i) writes.push_back(store->write(QStringLiteral("k%1").arg(i), QString::number(i)));
    store.reset();
    for (auto& w : writes) runTask(std::move(w));
    auto fresh = makeStore();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(runTask(fresh->read(QStringLiteral("k%1").arg(i))), QString::number(i));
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
    // A kill leaves nothing that counts as damaged: no file was ever kept aside.
    EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files).isEmpty());
}

namespace {

// What a signed-in device keeps: every kind of secret the store holds.
const char* const kSecrets[] = {
    "velmor.session_json",      "velmor.signal.identity", "velmor.signal.otk_records", "velmor.sender_keys_v1",
    "velmor.identity.seed",     "velmor_conversation_prefs_v1", "velmor.nearby_verified_v1", "velmor_app_lock_enabled",
};

QString valueOf(const char* key) { return QString::fromLatin1(key) + QStringLiteral("-value"); }

class VaultFaultTest : public VaultTest {
public:
    void seed() {
        auto store = makeStore();
        for (const char* k : kSecrets) runTask(store->write(QString::fromLatin1(k), valueOf(k)));
    }
    // Every seeded secret, and `extra`, read by a fresh store of this (unfaulted) process.
    void expectAllThere(const char* row, const std::map<QString, QString>& extra = {}) {
        auto store = makeStore();
        for (const char* k : kSecrets)
            EXPECT_EQ(runTask(store->read(QString::fromLatin1(k))), valueOf(k)) << row << ": lost " << k;
        for (const auto& [k, v] : extra) EXPECT_EQ(runTask(store->read(k)), v) << row << ": lost " << k.toStdString();
    }
    // `killed` given: the probe may die on a fault (it says so there).
    QStringList probe(const QStringList& steps, bool* killed = nullptr) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VELMOR_FAULT_SHIM));
        // Under the sanitizer build the shim comes before the sanitizer's runtime.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELMOR_VAULT_PROBE), QStringList{folder, QString::fromStdString(keyFile.string())} + steps);
        EXPECT_TRUE(p.waitForFinished(60000));
        if (killed) *killed = p.exitStatus() == QProcess::CrashExit;
        if (!killed || !*killed) {
            EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        }
        QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines;
    }
    QStringList asideFiles() const {
        return QDir(folder).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files, QDir::Name);
    }
    // `to` becomes a copy of the folder `from`.
    static void copyFolder(const QString& from, const QString& to) {
        QDir(to).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(to));
        for (const QString& name : QDir(from).entryList(QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::copy(QDir(from).filePath(name), QDir(to).filePath(name))) << name.toStdString();
    }
    QByteArray bareKey() {
        const QByteArray sealed = bytesOf(QStringLiteral("master.key"));
        platform::LinuxDataProtection dp(keyFile, false);
        auto plain = dp.unseal(std::span(reinterpret_cast<const std::uint8_t*>(sealed.constData()), sealed.size()));
        return QByteArray(reinterpret_cast<const char*>(plain.data()), 32);
    }
};

}  // namespace

// Each fault: the error the caller sees, then every acknowledged secret still there once it is gone.
TEST_F(VaultFaultTest, FaultsFailTheOperationAndLoseNothing) {
    const QString session = QStringLiteral("read:velmor.session_json");
    const QString sessionOk = QStringLiteral("ok ") + valueOf("velmor.session_json");
    struct Row {
        const char* name;
        std::function<void(VaultFaultTest&)> prepare;
        QStringList steps;
        QStringList expected;
        std::map<QString, QString> acknowledged;
        // Written by a write that was reported failed: never there later.
        QStringList refused = {};
    };
    const Row rows[] = {
        {"EMFILE opening secrets.vault at start, then a write",
         {},
         {"fault:open:secrets.vault:EMFILE:-1", session, "write:velmor.device_token:t", "clear", session, "write:late:1"},
         {"error cannot read secrets.vault", "error cannot read secrets.vault", sessionOk, "ok"},
         {{"late", "1"}}},
        {"ENFILE opening master.key",
         {},
         {"fault:open:master.key:ENFILE:-1", "write:velmor.device_token:t", "clear", session},
         {"error cannot read master.key", sessionOk}, {}},
        {"EACCES opening secrets.vault",
         {},
         {"fault:open:secrets.vault:EACCES:-1", session, "clear", session},
         {"error cannot read secrets.vault", sessionOk}, {}},
        {"EIO reading secrets.vault at start",
         {},
         {"fault:read:secrets.vault:EIO:-1", session, "write:velmor.device_token:t", "clear", session},
         {"error cannot read secrets.vault", "error cannot read secrets.vault", sessionOk}, {}},
        {"EIO reading master.key at start",
         {},
         {"fault:read:master.key:EIO:-1", session, "clear", session},
         {"error cannot read master.key", sessionOk}, {}},
        {"EIO reading secrets.vault after opening; writes go on from memory",
         {},
         {session, "fault:read:secrets.vault:EIO:-1", session, "write:late:1", "clear", "read:late"},
         {sessionOk, "error cannot read secrets.vault", "ok", "ok 1"},
         {{"late", "1"}}},
        {"ENOSPC writing secrets.vault.tmp",
         {},
         {"fault:write:secrets.vault.tmp:ENOSPC:-1", "write:late:1", "clear", session},
         {"error cannot write secrets.vault.tmp", sessionOk}, {}},
        {"EIO flushing secrets.vault.tmp",
         {},
         {"fault:fsync:secrets.vault.tmp:EIO:-1", "write:late:1", "clear", session},
         {"error cannot write secrets.vault.tmp", sessionOk}, {}},
        {"rename refused (EXDEV) while a copy could not be written",
         {},
         {"fault:rename:secrets.vault:EXDEV:-1", "fault:write:secrets.vault:ENOSPC:-1", "write:late:1", "clear", session},
         {"error cannot replace secrets.vault", sessionOk}, {}},
        {"rename of the new version refused (EPERM)",
         {},
         {"fault:rename:secrets.vault.tmp:EPERM:-1", "write:late:1", "clear", "read:late", session},
         {"error cannot replace secrets.vault", "ok (none)", sessionOk}, {}, {"late"}},
        {"rename of the new version refused, and the old one's way back too",
         {},
         {"fault:rename:secrets.vault.tmp:EPERM:-1", "fault:rename:secrets.vault.bak:EIO:-1:1", "write:late:1", "clear",
          "read:late", session},
         {"error cannot replace secrets.vault", "ok (none)", sessionOk}, {}, {"late"}},
        {"EIO reading the data protection key at start",
         {},
         {"fault:read:data-protection.key:EIO:1", session, "clear", session},
         {"error cannot open the vault now: cannot read the data protection key file", sessionOk}, {}},
        {"recovery from secrets.vault.tmp on a full disk",
         [](VaultFaultTest& t) {
             ASSERT_TRUE(QFile::rename(t.file(QStringLiteral("secrets.vault")), t.file(QStringLiteral("secrets.vault.tmp"))));
         },
         {"fault:write:secrets.vault.tmp:ENOSPC:-1", session, "clear", session},
         {"error cannot write secrets.vault.tmp", sessionOk}, {}},
    };
    for (const Row& row : rows) {
        QDir(folder).removeRecursively();
        seed();
        if (row.prepare) row.prepare(*this);
        EXPECT_EQ(probe(row.steps), row.expected) << row.name;
        expectAllThere(row.name, row.acknowledged);
        for (const QString& key : row.refused) {
            auto store = makeStore();
            EXPECT_EQ(runTask(store->read(key)), std::nullopt) << row.name << ": a failed write of " << key.toStdString();
        }
        EXPECT_FALSE(QFile::exists(file(QStringLiteral("secrets.vault.tmp")))) << row.name;
        EXPECT_TRUE(asideFiles().isEmpty()) << row.name;
    }
}

// Damaged or wrongly keyed: the store opens empty, and the original is kept aside before the first
// write replaces it, byte for byte and owner-only, so it can still be recovered.
TEST_F(VaultFaultTest, DamagedOrWronglyKeyedVaultIsKeptAsideBeforeAnyWrite) {
    struct Row {
        const char* name;
        std::function<void(VaultFaultTest&)> damage;
        bool keyChanged;  // recovery needs the original master.key back
    };
    const Row rows[] = {
        {"bit flip",
         [](VaultFaultTest& t) {
             QByteArray v = t.bytesOf(QStringLiteral("secrets.vault"));
             v[30] = char(v[30] ^ 0x04);
             t.put(QStringLiteral("secrets.vault"), v);
         },
         false},
        {"truncated",
         [](VaultFaultTest& t) { t.put(QStringLiteral("secrets.vault"), t.bytesOf(QStringLiteral("secrets.vault")).left(40)); },
         false},
        {"master.key of another vault",
         [](VaultFaultTest& t) {
             DesktopEncryptedFileSecretStore other(
                 t.folder + QStringLiteral("_other"), std::make_shared<platform::LinuxDataProtection>(t.keyFile, false), {});
             runTask(other.write(QStringLiteral("x"), QStringLiteral("y")));
             QFile::remove(t.file(QStringLiteral("master.key")));
             ASSERT_TRUE(QFile::copy(t.folder + QStringLiteral("_other/master.key"), t.file(QStringLiteral("master.key"))));
         },
         true},
        {"master.key missing", [](VaultFaultTest& t) { QFile::remove(t.file(QStringLiteral("master.key"))); }, true},
        {"32 bytes in master.key that are not the key",
         [](VaultFaultTest& t) { t.put(QStringLiteral("master.key"), QByteArray(32, '\x5a')); },
         true},
    };
    for (const Row& row : rows) {
        QDir(folder).removeRecursively();
        QDir(folder + QStringLiteral("_other")).removeRecursively();
        seed();
        const QByteArray originalKey = bytesOf(QStringLiteral("master.key"));
        row.damage(*this);
        const QByteArray damaged = bytesOf(QStringLiteral("secrets.vault"));
        {
            auto store = makeStore();
            EXPECT_EQ(runTask(store->read(QStringLiteral("velmor.session_json"))), std::nullopt) << row.name;
            runTask(store->write(QStringLiteral("after"), QStringLiteral("1")));
            EXPECT_EQ(runTask(store->read(QStringLiteral("after"))), QStringLiteral("1")) << row.name;
        }
        const QStringList aside = asideFiles();
        ASSERT_EQ(aside.size(), 1) << row.name;
        EXPECT_TRUE(aside[0].startsWith(QStringLiteral("secrets.vault.unreadable-"))) << row.name;
        EXPECT_EQ(bytesOf(aside[0]), damaged) << row.name;
        EXPECT_EQ(modeOf(file(aside[0])), 0600u) << row.name;
        if (row.keyChanged) {
            // The kept file with the original key: every secret is back.
            put(QStringLiteral("master.key"), originalKey);
            QFile::remove(file(QStringLiteral("secrets.vault")));
            ASSERT_TRUE(QFile::rename(file(aside[0]), file(QStringLiteral("secrets.vault"))));
            expectAllThere(row.name);
        }
    }
}

TEST_F(VaultFaultTest, BareKeyLeftByACutShortResealIsRemoved) {
    seed();
    const QByteArray bare = bareKey();
    // The re-seal of a legacy key killed after its last rename: the bare key is still in .bak.
    put(QStringLiteral("master.key.bak"), bare);
    expectAllThere("cut-short re-seal");
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("master.key.bak"))));
    // Killed between its renames, and its recovery killed while writing master.key.tmp: the bare key
    // in .bak is all there is, and it opens the vault.
    QFile::remove(file(QStringLiteral("master.key")));
    put(QStringLiteral("master.key.tmp"), {});
    put(QStringLiteral("master.key.bak"), bare);
    expectAllThere("recovery of a cut-short re-seal cut short");
    EXPECT_NE(bytesOf(QStringLiteral("master.key")).size(), 32);
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("master.key.tmp"))));
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("master.key.bak"))));
    // master.key.tmp is only ever written sealed: 32 bytes there are a write cut short, never a key.
    QFile::remove(file(QStringLiteral("master.key")));
    put(QStringLiteral("master.key.tmp"), bare);
    auto store = makeStore();
    EXPECT_THROW(runTask(store->read(QStringLiteral("velmor.session_json"))), StateError);
}

// The re-seal of an earlier installation's bare key killed right after any call on its key files, and
// then the opening that recovers from what it left killed the same way: every later opening still
// finds the key and every secret.
TEST_F(VaultFaultTest, ResealOfABareKeyAndItsRecoveryKilledAnywhere) {
    seed();
    put(QStringLiteral("master.key"), bareKey());
    const QString start = folder + QStringLiteral("_start"), leftByReseal = folder + QStringLiteral("_left");
    copyFolder(folder, start);
    const QString session = QStringLiteral("read:velmor.session_json");
    const QStringList opened{QStringLiteral("ok ") + valueOf("velmor.session_json")};
    auto killAt = [](int call) { return QStringLiteral("fault:any:master.key*:KILL:1:%1").arg(call); };
    int resealKills = 0, recoveryKills = 0;
    for (int first = 0; first < 100; ++first) {
        copyFolder(start, folder);
        bool killed = false;
        const QStringList out = probe({killAt(first), session}, &killed);
        if (!killed) {
            EXPECT_EQ(out, opened) << "re-seal left alone";
            break;
        }
        ++resealKills;
        copyFolder(folder, leftByReseal);
        for (int second = 0; second < 100; ++second) {
            copyFolder(leftByReseal, folder);
            bool killedAgain = false;
            const QStringList again = probe({killAt(second), session}, &killedAgain);
            const std::string where = "re-seal killed after call " + std::to_string(first) + ", its recovery after call " +
                                      std::to_string(second);
            if (!killedAgain) {
                EXPECT_EQ(again, opened) << where;
                break;
            }
            ++recoveryKills;
            try {
                expectAllThere(where.c_str());
            } catch (const std::exception& e) {
                FAIL() << where << ": " << e.what();
            }
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(resealKills, 3);
    EXPECT_GT(recoveryKills, resealKills);
}

// A first start that meets a full disk or a refusing folder fails; the next operation of the same
// process starts it again: nothing of it was damage.
TEST_F(VaultFaultTest, TransientFailuresOfTheFirstStartAreNotRemembered) {
    const QString keyFolder = QString::fromStdString(keyFile.parent_path().string());
    struct Row {
        const char* name;
        QString fault;
        QString error;
    };
    const Row rows[] = {
        {"the data protection key's folder cannot be made", "fault:mkdir:Velmor:EIO:1",
         "error cannot open the vault now: cannot create the data protection key folder"},
        {"the data protection key cannot be written", "fault:write:data-protection.key.tmp*:ENOSPC:1",
         "error cannot open the vault now: cannot create data protection key file"},
        {"the data protection key cannot be flushed", "fault:fsync:data-protection.key.tmp*:EIO:1",
         "error cannot open the vault now: cannot create data protection key file"},
    };
    for (const Row& row : rows) {
        QDir(folder).removeRecursively();
        QDir(keyFolder).removeRecursively();
        EXPECT_EQ(probe({row.fault, "write:a:1", "write:a:1", "read:a"}), (QStringList{row.error, "ok", "ok 1"})) << row.name;
        auto store = makeStore();
        EXPECT_EQ(runTask(store->read(QStringLiteral("a"))), QStringLiteral("1")) << row.name;
    }
}

// Every folder and file the first start makes is on disk by the time its first write answers: a power
// cut right after it takes none of them.
TEST_F(VaultFaultTest, WhatTheFirstStartMakesIsOnDiskWhenItAnswers) {
    QDir(folder).removeRecursively();
    QDir(appData.root() + QStringLiteral("/config")).removeRecursively();
    EXPECT_EQ(probe({"write:a:1", "unsynced:" + appData.root()}), (QStringList{"ok", "all on disk"}));
}

namespace {
// A keyring that can be told to stop answering.
class FakeKeyring final : public platform::Keyring {
public:
    Outcome outcome = Outcome::notFound;
    platform::Bytes key;
    int writes = 0;
    Answer read() override { return Answer{outcome, outcome == Outcome::found ? key : platform::Bytes{}}; }
    bool write(const platform::Bytes& k) override {
        if (outcome != Outcome::notFound) return false;
        ++writes;
        key = k;
        outcome = Outcome::found;
        return true;
    }
};
}  // namespace

TEST_F(VaultFaultTest, KeyringThatDoesNotAnswerFailsTheOpeningUntilItDoes) {
    auto keyring = std::make_shared<FakeKeyring>();
    auto storeWith = [&] {
        return std::make_unique<DesktopEncryptedFileSecretStore>(
            folder, std::make_shared<platform::LinuxDataProtection>(keyFile, keyring), [](const QString&) {});
    };
    {
        auto store = storeWith();
        runTask(store->write(QStringLiteral("velmor.session_json"), QStringLiteral("s")));
    }
    ASSERT_EQ(keyring->writes, 1);
    const QByteArray master = bytesOf(QStringLiteral("master.key"));
    for (auto silence : {platform::Keyring::Outcome::noAnswer, platform::Keyring::Outcome::notFound}) {
        keyring->outcome = silence;
        auto store = storeWith();
        EXPECT_THROW(runTask(store->read(QStringLiteral("velmor.session_json"))), StateError);
        EXPECT_THROW(runTask(store->write(QStringLiteral("other"), QStringLiteral("o"))), StateError);
        EXPECT_FALSE(std::filesystem::exists(keyFile)) << "no key file may take the keyring's place";
        EXPECT_EQ(bytesOf(QStringLiteral("master.key")), master);
        // The keyring answers again: the same store opens.
        keyring->outcome = platform::Keyring::Outcome::found;
        EXPECT_EQ(runTask(store->read(QStringLiteral("velmor.session_json"))), QStringLiteral("s"));
    }
    EXPECT_EQ(keyring->writes, 1);
}

TEST_F(VaultFaultTest, FoldersAreOwnerOnlyFromTheStart) {
    const QString fresh = appData.root() + QStringLiteral("/fresh");
    const mode_t before = ::umask(0002);
    {
        DesktopEncryptedFileSecretStore store(
            folder, std::make_shared<platform::LinuxDataProtection>((fresh + QStringLiteral("/Velmor/dp.key")).toStdString(), false),
            [](const QString&) {});
        runTask(store.write(QStringLiteral("a"), QStringLiteral("1")));
    }
    ::umask(before);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(QFileInfo(folder).absolutePath()), 0700u);  // velmor_secrets
    EXPECT_EQ(modeOf(fresh + QStringLiteral("/Velmor")), 0700u);  // the data protection key's folder
    EXPECT_EQ(modeOf(fresh), 0700u);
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
