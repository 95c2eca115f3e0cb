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

// The protection key could not be reached this time (a keyring that did not answer, a key file the
// disk would not read or write now): trying again later may succeed, and nothing was made in its place.
class DataProtectionUnavailable : public DataProtectionError {
public:
    using DataProtectionError::DataProtectionError;
};

// Seals bytes so that only the current user of this machine can unseal them (the per-user data
// protection of the platform). Both operations throw DataProtectionError on failure.
class DataProtection {
public:
    virtual ~DataProtection() = default;
    // Neither makes a new protection key where an earlier one may only be out of reach: bytes sealed
    // under a new key would leave everything sealed before unreadable.
    virtual Bytes seal(std::span<const std::uint8_t> plain) = 0;
    virtual Bytes unseal(std::span<const std::uint8_t> sealed) = 0;
    // The seal of the first secret, when nothing sealed by this user exists yet: a new protection key
    // may be made even while the usual place of the key does not answer.
    virtual Bytes sealFirst(std::span<const std::uint8_t> plain) { return seal(plain); }
};

// The platform's per-user data protection.
std::unique_ptr<DataProtection> makeUserDataProtection();

// Restricts a file or folder to the current user. Failures are ignored: the caller's operation goes on.
void restrictOwner(const std::filesystem::path& path);

}  // namespace velmor::platform
