#include "crypto/velmor_secure_storage.h"

#include "config/run_config.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"
#include "velmor/domain/worker.h"
#include "velmor/platform/data_protection.h"
#include "velmor/platform/files.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <set>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmor {

namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kKeyBytes = 32;

const QString kMasterKey = QStringLiteral("master.key");
const QString kVault = QStringLiteral("secrets.vault");

[[noreturn]] void fail(const QString& message) { throw StateError(message); }

// A file that is there but cannot be read or written now (EMFILE, EIO, EACCES, a full disk): the
// operation fails and the next one tries again; nothing is decided on what could not be read.
class VaultIoError : public StateError {
public:
    using StateError::StateError;
};

[[noreturn]] void failIo(const QString& what, const QString& path) {
    throw VaultIoError(what + QLatin1Char(' ') + QFileInfo(path).fileName());
}

std::filesystem::path fsPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

// The whole file, or nothing when it does not exist.
std::optional<QByteArray> readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (!QFileInfo::exists(path)) return std::nullopt;
        failIo(QStringLiteral("cannot read"), path);
    }
    QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        OPENSSL_cleanse(data.data(), static_cast<size_t>(data.size()));
        failIo(QStringLiteral("cannot read"), path);
    }
    return data;
}

void cleanse(QByteArray& bytes) { OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size())); }

// `named` is the file the caller is replacing, for the error.
void replaceOrFail(const QString& from, const QString& to, const QString& named) {
    std::string error;
    if (!platform::replaceFile(fsPath(from), fsPath(to), error)) failIo(QStringLiteral("cannot replace"), named);
}

void syncFolder(const QString& folder) {
#ifdef Q_OS_UNIX
    (void)platform::syncFolder(fsPath(folder));
#else
    Q_UNUSED(folder);
#endif
}

struct Cipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

QByteArray sealVault(const QByteArray& key, const QByteArray& plain) {
    QByteArray out(kNonceBytes + plain.size() + kTagBytes, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(p, kNonceBytes) != 1) fail(QStringLiteral("no random source"));
    Cipher c;
    int len = 0, fin = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, p) == 1 &&
              EVP_EncryptUpdate(c.ctx, p + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, p + kNonceBytes + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, p + kNonceBytes + plain.size()) == 1;
    if (!ok) fail(QStringLiteral("vault encryption failed"));
    return out;
}

std::vector<std::pair<QString, QString>> openVault(const QByteArray& key, const QByteArray& file) {
    if (file.size() < kNonceBytes + kTagBytes) fail(QStringLiteral("vault truncated"));
    const auto* p = reinterpret_cast<const unsigned char*>(file.constData());
    const int bodyLen = static_cast<int>(file.size()) - kNonceBytes - kTagBytes;
    QByteArray plain(bodyLen, Qt::Uninitialized);
    Cipher c;
    int len = 0, fin = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, p) == 1 &&
              EVP_DecryptUpdate(c.ctx, out, &len, p + kNonceBytes, bodyLen) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                  const_cast<unsigned char*>(p + kNonceBytes + bodyLen)) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, out + len, &fin) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        fail(QStringLiteral("vault authentication failed"));
    }
    auto json = parseJsonObject(plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    if (!json) fail(QStringLiteral("vault content is not a JSON object"));
    std::vector<std::pair<QString, QString>> values;
    for (auto it = json->begin(); it != json->end(); ++it) {
        const QString name = QString::fromStdString(it.key());
        QString value = it->is_string() ? QString::fromStdString(it->get<std::string>())
                                        : QString::fromStdString(it->dump());
        bool replaced = false;
        for (auto& [k, v] : values) {
            if (k == name) {
                v = value;
                replaced = true;
            }
        }
        if (!replaced) values.emplace_back(name, std::move(value));
    }
    return values;
}

QByteArray encodeValues(const std::vector<std::pair<QString, QString>>& values) {
    OrderedJson json = OrderedJson::object();
    for (const auto& [k, v] : values) json[k.toStdString()] = v.toStdString();
    return toJsonBytes(json);
}

}  // namespace

void atomicReplaceFile(const QString& path, const QByteArray& bytes) {
    const QString tmp = path + QStringLiteral(".tmp");
    const QString bak = path + QStringLiteral(".bak");
    const QString folder = QFileInfo(path).absolutePath();
    bool moved = false;
    // A replacement reported failed leaves nothing of its bytes behind: recovery takes a P.tmp for a
    // replacement cut short and would bring the failed one back. P goes back in its place.
    auto undo = [&] {
        QFile::remove(tmp);
        std::string error;
        if (moved && !QFileInfo::exists(path)) (void)platform::replaceFile(fsPath(bak), fsPath(path), error);
        syncFolder(folder);
    };
    {
        QFile f(tmp);
        // Owner-only from the first byte on.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            failIo(QStringLiteral("cannot write"), tmp);
        bool written = f.write(bytes) == bytes.size() && f.flush();
#ifdef Q_OS_UNIX
        written = written && ::fsync(f.handle()) == 0;
#endif
        f.close();
        if (!written || f.error() != QFileDevice::NoError) {
            undo();
            failIo(QStringLiteral("cannot write"), tmp);
        }
    }
    // rename(2), never a copy: a copy is not atomic and may leave an empty file behind.
    try {
        if (QFileInfo::exists(path)) {
            if (QFileInfo::exists(bak) && !QFile::remove(bak)) failIo(QStringLiteral("cannot replace"), path);
            replaceOrFail(path, bak, path);
            moved = true;
        }
        replaceOrFail(tmp, path, path);
    } catch (...) {
        undo();
        throw;
    }
    syncFolder(folder);
    if (QFileInfo::exists(bak)) QFile::remove(bak);
}

struct DesktopEncryptedFileSecretStore::State {
    QString folder;
    std::shared_ptr<platform::DataProtection> protection;
    RestrictOwner restrictOwner;
    QThreadPool files;  // one thread: file work never runs on the caller's thread

    bool opened = false;
    std::exception_ptr openError;
    QByteArray key;
    std::vector<std::pair<QString, QString>> values;
    // Vault files the last reload found but could not open: kept aside before anything replaces them.
    std::set<QString> unreadable;

    ~State() { cleanse(key); }

    QString file(const QString& name) const { return QDir(folder).filePath(name); }
    QString vaultFile(const char* suffix = "") const { return file(kVault) + QLatin1String(suffix); }

    void restrict(const QString& path) {
        if (restrictOwner) restrictOwner(path);
    }

    static QByteArray toBytes(platform::Bytes& bytes) {
        QByteArray out(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return out;
    }

    QByteArray sealKey(const QByteArray& k, bool first) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(k.constData());
        const std::span<const std::uint8_t> plain(p, static_cast<size_t>(k.size()));
        try {
            platform::Bytes sealed = first ? protection->sealFirst(plain) : protection->seal(plain);
            return toBytes(sealed);
        } catch (const platform::DataProtectionUnavailable& e) {
            throw VaultIoError(QStringLiteral("cannot open the vault now: ") + QString::fromUtf8(e.what()));
        } catch (const platform::DataProtectionError&) {
            fail(QStringLiteral("cannot seal the vault key"));
        }
    }

    // The key a sealed key file holds; nothing when it holds none. A protection key that cannot be
    // reached now fails the opening for this time only.
    std::optional<QByteArray> unsealKey(const QByteArray& bytes) {
        try {
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
            platform::Bytes plain = protection->unseal(std::span<const std::uint8_t>(p, static_cast<size_t>(bytes.size())));
            QByteArray k = toBytes(plain);
            if (k.size() != kKeyBytes) {
                cleanse(k);
                return std::nullopt;
            }
            return k;
        } catch (const platform::DataProtectionUnavailable& e) {
            throw VaultIoError(QStringLiteral("cannot open the vault now: ") + QString::fromUtf8(e.what()));
        } catch (const platform::DataProtectionError&) {
            return std::nullopt;
        }
    }

    void storeSealedKey(const QByteArray& k, bool first) {
        atomicReplaceFile(file(kMasterKey), sealKey(k, first));
        restrict(file(kMasterKey));
    }

    bool anyVaultFile() const {
        return QFileInfo::exists(vaultFile()) || QFileInfo::exists(vaultFile(".tmp")) || QFileInfo::exists(vaultFile(".bak"));
    }

    // Another profile's vault beside this one: its key is sealed under the same protection key.
    bool otherSealedKeysExist() const {
        const QDir own(folder);
        QDir parent(QFileInfo(QDir::cleanPath(folder)).absolutePath());
        for (const QString& name : parent.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString other = parent.filePath(name);
            if (QFileInfo(other).canonicalFilePath() == own.canonicalPath()) continue;
            if (QFileInfo::exists(QDir(other).filePath(kMasterKey))) return true;
        }
        return false;
    }

    // Moves a vault file that could not be opened out of the way, owner-only, so a person or a later
    // version can still recover what it holds.
    void keepAside(const QString& path) {
        if (!QFileInfo::exists(path)) return;
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        QString target = path + QStringLiteral(".unreadable-") + stamp;
        for (int n = 2; QFileInfo::exists(target); ++n)
            target = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
        replaceOrFail(path, target, path);
        restrict(target);
    }

    void keepAsideUnreadable() {
        for (const QString& path : unreadable) keepAside(path);
        unreadable.clear();
    }

    void openOnce() {
        if (opened) return;
        if (openError) std::rethrow_exception(openError);
        try {
            open();
            opened = true;
        } catch (const VaultIoError&) {
            // Tried again by the next operation.
            cleanse(key);
            key.clear();
            values.clear();
            throw;
        } catch (...) {
            openError = std::current_exception();
            throw;
        }
    }

    void open() {
        if (!platform::makeOwnerOnlyFolders(fsPath(folder))) failIo(QStringLiteral("cannot create"), folder);
        restrict(folder);
        // An interrupted replacement of master.key leaves its content in .tmp or .bak: take the key
        // from there rather than minting a new one, which would make every stored secret unreadable.
        const QString master = file(kMasterKey);
        const QString masterTmp = master + QStringLiteral(".tmp");
        std::optional<QByteArray> found;
        QString source;
        bool plain = false, anyKeyFile = false;
        for (const QString& candidate : {master, masterTmp, master + QStringLiteral(".bak")}) {
            std::optional<QByteArray> bytes = readFile(candidate);
            if (!bytes) continue;
            anyKeyFile = true;
            // The unsealed key of an earlier installation is exactly 32 bytes: master.key itself, or
            // master.key.bak when its re-seal was cut short between the two renames. master.key.tmp
            // is only ever written sealed; one of 32 bytes is a sealed write cut short.
            const bool legacy = candidate != masterTmp && bytes->size() == kKeyBytes;
            found = legacy ? *bytes : unsealKey(*bytes);
            cleanse(*bytes);
            if (found) {
                plain = legacy;
                source = candidate;
                break;
            }
        }
        if (!found) {
            if (anyKeyFile && anyVaultFile()) fail(QStringLiteral("cannot unseal the vault key"));
            // A vault without any key file can never be opened by a new key: keep it aside first, so
            // no new key is made while a vault file is in place. A key file that could not be
            // unsealed may still open a vault kept aside earlier: it is kept too.
            for (const char* copy : {"", ".tmp", ".bak"}) keepAside(master + QLatin1String(copy));
            keepAside(vaultFile());
            keepAside(vaultFile(".tmp"));
            keepAside(vaultFile(".bak"));
            QByteArray fresh(kKeyBytes, Qt::Uninitialized);
            if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1)
                fail(QStringLiteral("no random source"));
            storeSealedKey(fresh, !otherSealedKeysExist());
            cleanse(fresh);
            // Read back what was stored, as the next start will.
            std::optional<QByteArray> stored = readFile(master);
            if (!stored || stored->size() == kKeyBytes) fail(QStringLiteral("cannot unseal the vault key"));
            found = unsealKey(*stored);
            if (!found) fail(QStringLiteral("cannot unseal the vault key"));
        } else if (source != master) {
            // A master.key that opens nothing is kept aside: what follows must never touch the copy
            // the key came from until master.key holds it again.
            keepAside(master);
            if (plain) {
                // The bare key in master.key.bak: sealed by a replacement, which writes master.key.tmp.
                storeSealedKey(*found, false);
            } else {
                // A sealed copy becomes master.key by rename: sealing it afresh would write master.key.tmp,
                // which may be that very copy, and a kill meanwhile would leave no key anywhere.
                replaceOrFail(source, master, master);
                syncFolder(folder);
                restrict(master);
            }
        } else if (plain) {
            storeSealedKey(*found, false);
        }
        // master.key is sealed now: no copy of it (the bare key of a re-seal that was cut short) stays.
        // A failed delete is tried again at the next opening, like the last step of a replacement.
        for (const char* copy : {".tmp", ".bak"})
            if (QFileInfo::exists(master + QLatin1String(copy))) QFile::remove(master + QLatin1String(copy));
        key = *found;
        cleanse(*found);
        reload();
        restrict(file(kVault));
    }

    void reload() {
        const QString vault = vaultFile();
        unreadable.clear();
        for (const QString& candidate : {vault, vaultFile(".tmp"), vaultFile(".bak")}) {
            // An I/O error fails the operation here, before any copy is tried or anything is written.
            std::optional<QByteArray> bytes = readFile(candidate);
            if (!bytes) continue;
            std::vector<std::pair<QString, QString>> loaded;
            try {
                loaded = openVault(key, *bytes);
            } catch (const VelmorError&) {
                unreadable.insert(candidate);
                continue;
            }
            values = std::move(loaded);
            if (candidate != vault) {
                // The copy becomes the vault by rename first: writing P.tmp afresh would truncate the
                // only good copy.
                if (candidate == vaultFile(".tmp")) {
                    keepAsideUnreadable();
                    replaceOrFail(candidate, vault, vault);
                }
                writeVault();
            }
            return;
        }
        if (!values.empty()) return;
        if (!QFileInfo::exists(vault) && !QFileInfo::exists(vaultFile(".bak"))) writeVault();
    }

    void writeVault() {
        keepAsideUnreadable();
        QByteArray plain = encodeValues(values);
        const QByteArray sealed = sealVault(key, plain);
        cleanse(plain);
        atomicReplaceFile(file(kVault), sealed);
        restrict(file(kVault));
    }

    void set(const QString& name, const std::optional<QString>& value) {
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; });
        if (value) {
            if (it != values.end()) it->second = *value;
            else values.emplace_back(name, *value);
        } else if (it != values.end()) {
            values.erase(it);
        }
    }
};

DesktopEncryptedFileSecretStore::DesktopEncryptedFileSecretStore(QString vaultFolder,
                                                                 std::shared_ptr<platform::DataProtection> protection,
                                                                 RestrictOwner restrictOwner)
    : m_state(std::make_shared<State>()) {
    m_state->folder = std::move(vaultFolder);
    m_state->protection = std::move(protection);
    m_state->restrictOwner = std::move(restrictOwner);
    m_state->files.setMaxThreadCount(1);
}

DesktopEncryptedFileSecretStore::~DesktopEncryptedFileSecretStore() { m_state->files.waitForDone(); }

QString DesktopEncryptedFileSecretStore::vaultFolder() const { return m_state->folder; }

QString DesktopEncryptedFileSecretStore::defaultVaultFolder() {
    return QDir(QDir(appSupportDir()).filePath(QStringLiteral("velmor_secrets")))
        .filePath(profileDbFileName(QStringLiteral("vault")));
}

template <typename T>
QCoro::Task<T> DesktopEncryptedFileSecretStore::inTurn(std::function<T(State&)> work) {
    // Nothing of `this` after the first wait: the program may close the store while work is queued.
    auto state = m_state;
    auto turn = m_queue.acquire();
    auto guard = co_await turn;
    auto job = [state, work]() -> T { return work(*state); };
    co_return co_await runOnWorker(&state->files, job);
}

QCoro::Task<std::optional<QString>> DesktopEncryptedFileSecretStore::read(QString key) {
    return inTurn<std::optional<QString>>([key](State& s) -> std::optional<QString> {
        s.openOnce();
        s.reload();
        for (const auto& [k, v] : s.values)
            if (k == key) return v;
        return std::nullopt;
    });
}

QCoro::Task<void> DesktopEncryptedFileSecretStore::write(QString key, std::optional<QString> value) {
    return inTurn<void>([key, value](State& s) {
        s.openOnce();
        // Memory never runs ahead of the file: a failed replacement leaves the values as they were.
        auto before = s.values;
        s.set(key, value);
        try {
            s.writeVault();
        } catch (...) {
            s.values = std::move(before);
            throw;
        }
    });
}

QCoro::Task<void> DesktopEncryptedFileSecretStore::remove(QString key) { return write(std::move(key), std::nullopt); }

QCoro::Task<void> DesktopEncryptedFileSecretStore::deleteAll() {
    return inTurn<void>([](State& s) {
        s.openOnce();
        auto before = std::move(s.values);
        s.values.clear();
        try {
            s.writeVault();
        } catch (...) {
            s.values = std::move(before);
            throw;
        }
    });
}

VelmorSecretStore& createVelmorSecureStorage() {
    static DesktopEncryptedFileSecretStore store(
        DesktopEncryptedFileSecretStore::defaultVaultFolder(),
        std::shared_ptr<platform::DataProtection>(platform::makeUserDataProtection()),
        [](const QString& path) { platform::restrictOwner(fsPath(path)); });
    return store;
}

}  // namespace velmor
