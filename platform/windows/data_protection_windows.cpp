#include "velmor/platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include <limits>
#include <string>

namespace velmor::platform {
namespace {

// Owns a blob that the data protection functions allocated; wipes it before freeing because an
// unsealed blob is a key.
struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData != nullptr) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

DATA_BLOB inputBlob(std::span<const std::uint8_t> bytes, const char* what) {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) throw DataProtectionError(std::string(what) + ": too large");
    // The functions only read their input; they take a non-const pointer nevertheless.
    static BYTE empty = 0;
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(bytes.size());
    in.pbData = bytes.empty() ? &empty : const_cast<BYTE*>(bytes.data());
    return in;
}

[[noreturn]] void fail(const char* what) {
    throw DataProtectionError(std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")");
}

class UserDataProtection final : public DataProtection {
public:
    Bytes seal(std::span<const std::uint8_t> plain) override {
        DATA_BLOB in = inputBlob(plain, "could not seal");
        LocalBlob out;
        if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
            fail("could not seal");
        }
        return Bytes(out.blob.pbData, out.blob.pbData + out.blob.cbData);
    }

    Bytes unseal(std::span<const std::uint8_t> sealed) override {
        DATA_BLOB in = inputBlob(sealed, "could not unseal");
        LocalBlob out;
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
            fail("could not unseal");
        }
        return Bytes(out.blob.pbData, out.blob.pbData + out.blob.cbData);
    }
};

}  // namespace

std::unique_ptr<DataProtection> makeUserDataProtection() {
    return std::make_unique<UserDataProtection>();
}

}  // namespace velmor::platform
