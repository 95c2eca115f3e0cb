#include "crypto/velmor_secure_storage.h"

#include "config/run_config.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"
#include "velmor/domain/worker.h"
#include "velmor/platform/data_protection.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

QByteArray readWhole(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) fail(QStringLiteral("cannot read ") + QFileInfo(path).fileName());
    QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError) fail(QStringLiteral("cannot read ") + QFileInfo(path).fileName());
    return data;
}

void syncFolder(const QString& folder) {
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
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
    {
        QFile f(tmp);
        // Owner-only from the first byte on.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            fail(QStringLiteral("cannot write ") + QFileInfo(tmp).fileName());
        if (f.write(bytes) != bytes.size() || !f.flush())
            fail(QStringLiteral("cannot write ") + QFileInfo(tmp).fileName());
#ifdef Q_OS_UNIX
        if (::fsync(f.handle()) != 0) fail(QStringLiteral("cannot write ") + QFileInfo(tmp).fileName());
#endif
    }
    if (QFile::exists(path)) {
        if (QFile::exists(bak) && !QFile::remove(bak)) fail(QStringLiteral("cannot replace ") + QFileInfo(path).fileName());
        if (!QFile::rename(path, bak)) fail(QStringLiteral("cannot replace ") + QFileInfo(path).fileName());
    }
    if (!QFile::rename(tmp, path)) fail(QStringLiteral("cannot replace ") + QFileInfo(path).fileName());
    syncFolder(QFileInfo(path).absolutePath());
    if (QFile::exists(bak)) QFile::remove(bak);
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

    ~State() { OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size())); }

    QString file(const QString& name) const { return QDir(folder).filePath(name); }

    void restrict(const QString& path) {
        if (restrictOwner) restrictOwner(path);
    }

    QByteArray sealKey(const QByteArray& k) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(k.constData());
        const platform::Bytes sealed = protection->seal(std::span<const std::uint8_t>(p, static_cast<size_t>(k.size())));
        return QByteArray(reinterpret_cast<const char*>(sealed.data()), static_cast<qsizetype>(sealed.size()));
    }

    // The key held by one key file, or nothing when the file does not hold one.
    std::optional<QByteArray> keyFrom(const QByteArray& bytes, bool& wasPlain) {
        wasPlain = bytes.size() == kKeyBytes;
        if (wasPlain) return bytes;
        try {
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
            platform::Bytes plain = protection->unseal(std::span<const std::uint8_t>(p, static_cast<size_t>(bytes.size())));
            QByteArray k(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plain.size()));
            OPENSSL_cleanse(plain.data(), plain.size());
            if (k.size() != kKeyBytes) return std::nullopt;
            return k;
        } catch (const platform::DataProtectionError&) {
            return std::nullopt;
        }
    }

    void storeSealedKey(const QByteArray& k) {
        atomicReplaceFile(file(kMasterKey), sealKey(k));
        restrict(file(kMasterKey));
    }

    void openOnce() {
        if (opened) return;
        if (openError) std::rethrow_exception(openError);
        try {
            open();
            opened = true;
        } catch (...) {
            openError = std::current_exception();
            throw;
        }
    }

    void open() {
        if (!QDir().mkpath(folder)) fail(QStringLiteral("cannot create the vault folder"));
        restrict(folder);
        // An interrupted replacement of master.key leaves its content in .tmp or .bak: take the key
        // from there rather than minting a new one, which would make every stored secret unreadable.
        const QString master = file(kMasterKey);
        std::optional<QByteArray> found;
        bool plain = false, fromCopy = false, anyKeyFile = false;
        for (const QString& candidate : {master, master + QStringLiteral(".tmp"), master + QStringLiteral(".bak")}) {
            if (!QFile::exists(candidate)) continue;
            anyKeyFile = true;
            found = keyFrom(readWhole(candidate), plain);
            if (found) {
                fromCopy = candidate != master;
                break;
            }
        }
        if (!found) {
            const bool vaultExists = QFile::exists(file(kVault)) || QFile::exists(file(kVault) + QStringLiteral(".tmp")) ||
                                     QFile::exists(file(kVault) + QStringLiteral(".bak"));
            if (anyKeyFile && vaultExists) fail(QStringLiteral("cannot unseal the vault key"));
            QByteArray fresh(kKeyBytes, Qt::Uninitialized);
            if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1)
                fail(QStringLiteral("no random source"));
            storeSealedKey(fresh);
            // Read back what was stored, as the next start will.
            found = keyFrom(readWhole(master), plain);
            if (!found || plain) fail(QStringLiteral("cannot unseal the vault key"));
        } else if (plain || fromCopy) {
            storeSealedKey(*found);
        }
        key = *found;
        reload();
        restrict(file(kVault));
    }

    void reload() {
        const QString vault = file(kVault);
        const QString candidates[] = {vault, vault + QStringLiteral(".tmp"), vault + QStringLiteral(".bak")};
        for (const QString& candidate : candidates) {
            if (!QFile::exists(candidate)) continue;
            try {
                auto loaded = openVault(key, readWhole(candidate));
                values = std::move(loaded);
                if (candidate != vault) writeVault();
                return;
            } catch (const VelmorError&) {
                continue;
            }
        }
        if (!values.empty()) return;
        if (!QFile::exists(vault) && !QFile::exists(vault + QStringLiteral(".bak"))) writeVault();
    }

    void writeVault() {
        QByteArray plain = encodeValues(values);
        const QByteArray sealed = sealVault(key, plain);
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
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
    auto guard = co_await m_queue.acquire();
    auto state = m_state;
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
        [](const QString& path) { platform::restrictOwner(std::filesystem::path(QFile::encodeName(path).toStdString())); });
    return store;
}

}  // namespace velmor
