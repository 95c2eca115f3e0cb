#pragma once

// Plain standard C++: the Windows side builds without Qt.
#include <cstdint>
#include <vector>

namespace velmor::platform {

using DerCertificate = std::vector<std::uint8_t>;

// Root certificates the system trusts beyond what OpenSSL finds in its own default paths, in DER.
// Windows: the certificates of the ROOT system store. Linux: none (OpenSSL's paths hold them).
// Never throws; a store that cannot be read gives none.
std::vector<DerCertificate> systemRootCertificates();

}  // namespace velmor::platform
