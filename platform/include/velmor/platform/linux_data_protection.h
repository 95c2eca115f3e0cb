#pragma once

#include "velmor/platform/data_protection.h"

#include <memory>
#include <mutex>
#include <optional>

namespace velmor::platform {

// Where the desktop keyring keeps the wrapping key. The real one talks to the Secret Service or
// KWallet; tests give their own.
class Keyring {
public:
    enum class Outcome { found, notFound, noAnswer };
    struct Answer {
        Outcome outcome = Outcome::noAnswer;
        Bytes key;
    };
    virtual ~Keyring() = default;
    virtual Answer read() = 0;
    virtual bool write(const Bytes& key) = 0;

    // The desktop keyring over the session bus; every call waits at most three seconds.
    static std::shared_ptr<Keyring> desktop();
};

// Sealed form: "VDP1", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag.
class LinuxDataProtection final : public DataProtection {
public:
    // `useKeyring` false: only the key file.
    LinuxDataProtection(std::filesystem::path keyFile, bool useKeyring);
    LinuxDataProtection(std::filesystem::path keyFile, std::shared_ptr<Keyring> keyring);
    ~LinuxDataProtection() override;
    Bytes seal(std::span<const std::uint8_t> plain) override;
    Bytes unseal(std::span<const std::uint8_t> sealed) override;
    Bytes sealFirst(std::span<const std::uint8_t> plain) override;

    static std::filesystem::path defaultKeyFile();

private:
    enum class Creation { never, whenDefinitelyMissing, evenWithoutAnswer };
    const Bytes& wrappingKey(Creation creation);
    Bytes sealWith(const Bytes& key, std::span<const std::uint8_t> plain);

    std::filesystem::path m_keyFile;
    std::shared_ptr<Keyring> m_keyring;
    std::mutex m_mutex;
    Bytes m_key;
    bool m_keyFromFile = false;
};

}  // namespace velmor::platform
