// Per-user data protection on Linux: bytes are sealed with AES-256-GCM under a wrapping key that only
// this user can reach: held by the desktop keyring when a session bus offers one, otherwise in an
// owner-only key file in the user's configuration folder.
#include "velmor/platform/data_protection.h"
#include "velmor/platform/linux_data_protection.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

namespace velmor::platform {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'V', 'D', 'P', '1'};
constexpr std::size_t kNonce = 12, kTag = 16, kKey = 32;
const QString kKeyringService = QStringLiteral("Velmor");
const QString kKeyringKey = QStringLiteral("data-protection-key");

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

Bytes gcm(bool encrypt, const Bytes& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> tag) {
    CipherCtx ctx;
    Bytes out(in.size());
    int len = 0;
    bool ok = ctx.p && EVP_CipherInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx.p, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1;
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1;
    int fin = 0;
    ok = ok && EVP_CipherFinal_ex(ctx.p, out.data() + len, &fin) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        throw DataProtectionError(encrypt ? "seal failed" : "unseal failed");
    }
    return out;
}

// Runs a keyring job to its end; false when the keyring does not answer in time.
bool runJob(QKeychain::Job& job) {
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    job.start();
    if (!finished) loop.exec();
    return finished;
}

// Returns the keyring's answer: the key, empty when it has none, nothing when no keyring answered.
std::optional<Bytes> keyringRead(bool& reachable) {
    reachable = false;
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
    QKeychain::ReadPasswordJob job(kKeyringService);
    job.setAutoDelete(false);
    job.setKey(kKeyringKey);
    if (!runJob(job)) return std::nullopt;
    if (job.error() == QKeychain::EntryNotFound) {
        reachable = true;
        return Bytes{};
    }
    if (job.error() != QKeychain::NoError) return std::nullopt;
    reachable = true;
    const QByteArray data = job.binaryData();
    return Bytes(data.begin(), data.end());
}

bool keyringWrite(const Bytes& key) {
    QKeychain::WritePasswordJob job(kKeyringService);
    job.setAutoDelete(false);
    job.setKey(kKeyringKey);
    job.setBinaryData(QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size())));
    return runJob(job) && job.error() == QKeychain::NoError;
}

Bytes randomKey() {
    Bytes key(kKey);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw DataProtectionError("no random source");
    return key;
}

std::optional<Bytes> readKeyFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Bytes key(kKey + 1);
    const ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(kKey)) throw DataProtectionError("data protection key file damaged");
    key.resize(kKey);
    return key;
}

// Creates the key file owner-only, exclusively: two processes racing agree on the first one's key.
Bytes createKeyFile(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    const std::filesystem::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
    Bytes key = randomKey();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw DataProtectionError("cannot create data protection key file");
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::link(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        if (auto existing = readKeyFile(file)) return *existing;
        throw DataProtectionError("cannot create data protection key file");
    }
    ::unlink(tmp.c_str());
    return key;
}

}  // namespace

LinuxDataProtection::LinuxDataProtection(std::filesystem::path keyFile, bool useKeyring)
    : m_keyFile(std::move(keyFile)), m_useKeyring(useKeyring) {}

LinuxDataProtection::~LinuxDataProtection() { OPENSSL_cleanse(m_key.data(), m_key.size()); }

const Bytes& LinuxDataProtection::wrappingKey() {
    std::lock_guard lock(m_mutex);
    if (!m_key.empty()) return m_key;
    // An existing key file is authoritative; otherwise the keyring; a new key goes where it can be
    // kept.
    if (auto fromFile = readKeyFile(m_keyFile)) {
        m_key = std::move(*fromFile);
        return m_key;
    }
    if (m_useKeyring) {
        bool reachable = false;
        auto fromKeyring = keyringRead(reachable);
        if (fromKeyring && fromKeyring->size() == kKey) {
            m_key = std::move(*fromKeyring);
            return m_key;
        }
        if (reachable && fromKeyring && fromKeyring->empty()) {
            Bytes key = randomKey();
            if (keyringWrite(key)) {
                m_key = std::move(key);
                return m_key;
            }
        }
    }
    m_key = createKeyFile(m_keyFile);
    return m_key;
}

Bytes LinuxDataProtection::seal(std::span<const std::uint8_t> plain) {
    const Bytes& key = wrappingKey();
    Bytes out(kMagic.begin(), kMagic.end());
    std::array<std::uint8_t, kNonce> nonce{};
    if (RAND_bytes(nonce.data(), kNonce) != 1) throw DataProtectionError("no random source");
    std::array<std::uint8_t, kTag> tag{};
    Bytes ct = gcm(true, key, nonce, plain, tag);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ct.begin(), ct.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

Bytes LinuxDataProtection::unseal(std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kMagic.size() + kNonce + kTag || !std::equal(kMagic.begin(), kMagic.end(), sealed.begin()))
        throw DataProtectionError("unseal failed");
    const Bytes& key = wrappingKey();
    auto nonce = sealed.subspan(kMagic.size(), kNonce);
    auto body = sealed.subspan(kMagic.size() + kNonce, sealed.size() - kMagic.size() - kNonce - kTag);
    std::array<std::uint8_t, kTag> tag{};
    std::memcpy(tag.data(), sealed.data() + sealed.size() - kTag, kTag);
    return gcm(false, key, nonce, body, tag);
}

std::filesystem::path LinuxDataProtection::defaultKeyFile() {
    QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty()) config = QDir::home().filePath(QStringLiteral(".config"));
    return std::filesystem::path(QDir(config).filePath(QStringLiteral("Velmor/data-protection.key")).toStdString());
}

std::unique_ptr<DataProtection> makeUserDataProtection() {
    return std::make_unique<LinuxDataProtection>(LinuxDataProtection::defaultKeyFile(), true);
}

}  // namespace velmor::platform
