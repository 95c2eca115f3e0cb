#pragma once

#include "velmor/platform/data_protection.h"

#include <mutex>

namespace velmor::platform {

// Sealed form: "VDP1", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag.
class LinuxDataProtection final : public DataProtection {
public:
    LinuxDataProtection(std::filesystem::path keyFile, bool useKeyring);
    ~LinuxDataProtection() override;
    Bytes seal(std::span<const std::uint8_t> plain) override;
    Bytes unseal(std::span<const std::uint8_t> sealed) override;

    static std::filesystem::path defaultKeyFile();

private:
    const Bytes& wrappingKey();
    std::filesystem::path m_keyFile;
    bool m_useKeyring;
    std::mutex m_mutex;
    Bytes m_key;
};

}  // namespace velmor::platform
