// Per-user data protection on Linux: bytes are sealed with AES-256-GCM under a wrapping key that only
// this user can reach: held by the desktop keyring when a session bus offers one, otherwise in an
// owner-only key file in the user's configuration folder.
#include "velmor/platform/data_protection.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/platform/files.h"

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
#include <cerrno>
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

class DesktopKeyring final : public Keyring {
public:
    Answer read() override {
        Answer answer;
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return answer;
        QKeychain::ReadPasswordJob job(kKeyringService);
        job.setAutoDelete(false);
        job.setKey(kKeyringKey);
        if (!runJob(job)) return answer;
        if (job.error() == QKeychain::EntryNotFound) {
            answer.outcome = Outcome::notFound;
            return answer;
        }
        if (job.error() != QKeychain::NoError) return answer;
        const QByteArray data = job.binaryData();
        answer.outcome = Outcome::found;
        answer.key = Bytes(data.begin(), data.end());
        return answer;
    }

    bool write(const Bytes& key) override {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
        QKeychain::WritePasswordJob job(kKeyringService);
        job.setAutoDelete(false);
        job.setKey(kKeyringKey);
        job.setBinaryData(QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size())));
        return runJob(job) && job.error() == QKeychain::NoError;
    }
};

Bytes randomKey() {
    Bytes key(kKey);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw DataProtectionError("no random source");
    return key;
}

std::optional<Bytes> readKeyFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        // There but unreadable now: never taken for missing, which would make a new key.
        throw DataProtectionUnavailable("cannot read the data protection key file");
    }
    Bytes key(kKey + 1);
    ssize_t n = -1;
    do {
        n = ::read(fd, key.data(), key.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // A read the disk refuses (EIO) may work the next time; only a file of the wrong length is damage.
    if (n < 0) {
        OPENSSL_cleanse(key.data(), key.size());
        throw DataProtectionUnavailable("cannot read the data protection key file");
    }
    if (n != static_cast<ssize_t>(kKey)) {
        OPENSSL_cleanse(key.data(), key.size());
        throw DataProtectionError("data protection key file damaged");
    }
    key.resize(kKey);
    return key;
}

// Creates the key file owner-only, exclusively: two processes racing agree on the first one's key.
// A failure leaves no key behind and is worth trying again (a full disk, too many open files).
Bytes createKeyFile(const std::filesystem::path& file) {
    if (!makeOwnerOnlyFolders(file.parent_path()))
        throw DataProtectionUnavailable("cannot create the data protection key folder");
    const std::filesystem::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
    Bytes key = randomKey();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(key.data(), key.size());
        throw DataProtectionUnavailable("cannot create data protection key file");
    }
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::link(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        OPENSSL_cleanse(key.data(), key.size());
        if (auto existing = readKeyFile(file)) return *existing;
        throw DataProtectionUnavailable("cannot create data protection key file");
    }
    ::unlink(tmp.c_str());
    // Nothing may be sealed under a key whose file a power cut could still take.
    if (!syncFolder(file.parent_path())) {
        OPENSSL_cleanse(key.data(), key.size());
        throw DataProtectionUnavailable("cannot create data protection key file");
    }
    return key;
}

}  // namespace

std::shared_ptr<Keyring> Keyring::desktop() { return std::make_shared<DesktopKeyring>(); }

LinuxDataProtection::LinuxDataProtection(std::filesystem::path keyFile, bool useKeyring)
    : LinuxDataProtection(std::move(keyFile), useKeyring ? Keyring::desktop() : nullptr) {}

LinuxDataProtection::LinuxDataProtection(std::filesystem::path keyFile, std::shared_ptr<Keyring> keyring)
    : m_keyFile(std::move(keyFile)), m_keyring(std::move(keyring)) {}

LinuxDataProtection::~LinuxDataProtection() { OPENSSL_cleanse(m_key.data(), m_key.size()); }

const Bytes& LinuxDataProtection::wrappingKey(Creation creation) {
    if (!m_key.empty()) return m_key;
    // An existing key file is authoritative; otherwise the keyring. A new key only where the earlier
    // one is known to be gone: a keyring that times out or fails may well hold it still.
    if (auto fromFile = readKeyFile(m_keyFile)) {
        m_key = std::move(*fromFile);
        m_keyFromFile = true;
        return m_key;
    }
    bool definitelyMissing = true;
    if (m_keyring) {
        Keyring::Answer answer = m_keyring->read();
        if (answer.outcome == Keyring::Outcome::found && answer.key.size() == kKey) {
            m_key = std::move(answer.key);
            return m_key;
        }
        OPENSSL_cleanse(answer.key.data(), answer.key.size());
        if (answer.outcome == Keyring::Outcome::found) throw DataProtectionError("the keyring holds a damaged data protection key");
        definitelyMissing = answer.outcome == Keyring::Outcome::notFound;
        if (definitelyMissing && creation != Creation::never) {
            Bytes key = randomKey();
            if (m_keyring->write(key)) {
                m_key = std::move(key);
                return m_key;
            }
            OPENSSL_cleanse(key.data(), key.size());
        }
    }
    // Something sealed is waiting for its key: whatever the keyring said, it is asked again next time.
    if (creation == Creation::never)
        throw DataProtectionUnavailable(definitelyMissing ? "the data protection key was not found"
                                                          : "the desktop keyring did not answer");
    if (!definitelyMissing && creation != Creation::evenWithoutAnswer)
        throw DataProtectionUnavailable("the desktop keyring did not answer");
    m_key = createKeyFile(m_keyFile);
    m_keyFromFile = true;
    return m_key;
}

Bytes LinuxDataProtection::sealWith(const Bytes& key, std::span<const std::uint8_t> plain) {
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

Bytes LinuxDataProtection::seal(std::span<const std::uint8_t> plain) {
    std::lock_guard lock(m_mutex);
    return sealWith(wrappingKey(Creation::whenDefinitelyMissing), plain);
}

Bytes LinuxDataProtection::sealFirst(std::span<const std::uint8_t> plain) {
    std::lock_guard lock(m_mutex);
    return sealWith(wrappingKey(Creation::evenWithoutAnswer), plain);
}

Bytes LinuxDataProtection::unseal(std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kMagic.size() + kNonce + kTag || !std::equal(kMagic.begin(), kMagic.end(), sealed.begin()))
        throw DataProtectionError("unseal failed");
    std::lock_guard lock(m_mutex);
    const Bytes& key = wrappingKey(Creation::never);
    auto nonce = sealed.subspan(kMagic.size(), kNonce);
    auto body = sealed.subspan(kMagic.size() + kNonce, sealed.size() - kMagic.size() - kNonce - kTag);
    std::array<std::uint8_t, kTag> tag{};
    std::memcpy(tag.data(), sealed.data() + sealed.size() - kTag, kTag);
    try {
        return gcm(false, key, nonce, body, tag);
    } catch (const DataProtectionError&) {
        // Bytes sealed under the keyring's key while a key file was made beside it (an earlier
        // version did so when the keyring timed out) still open with the keyring's key.
        if (!m_keyFromFile || !m_keyring) throw;
        Keyring::Answer answer = m_keyring->read();
        if (answer.outcome != Keyring::Outcome::found || answer.key.size() != kKey || answer.key == key) {
            OPENSSL_cleanse(answer.key.data(), answer.key.size());
            throw;
        }
        try {
            Bytes plain = gcm(false, answer.key, nonce, body, tag);
            OPENSSL_cleanse(answer.key.data(), answer.key.size());
            return plain;
        } catch (...) {
            OPENSSL_cleanse(answer.key.data(), answer.key.size());
            throw;
        }
    }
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
