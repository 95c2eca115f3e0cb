#pragma once

// Plain standard C++: the Windows side builds without Qt.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace velmor::platform {

using Bytes = std::vector<std::uint8_t>;

class DataProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seals bytes so that only the current user of this machine can unseal them (the per-user data
// protection of the platform). Both operations throw DataProtectionError on failure.
class DataProtection {
public:
    virtual ~DataProtection() = default;
    virtual Bytes seal(std::span<const std::uint8_t> plain) = 0;
    virtual Bytes unseal(std::span<const std::uint8_t> sealed) = 0;
};

// The platform's per-user data protection.
std::unique_ptr<DataProtection> makeUserDataProtection();

// Restricts a file or folder to the current user. Failures are ignored: the caller's operation goes on.
void restrictOwner(const std::filesystem::path& path);

}  // namespace velmor::platform
