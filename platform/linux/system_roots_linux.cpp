#include "velmor/platform/system_roots.h"

namespace velmor::platform {

// OpenSSL's default paths are the system's store here.
std::vector<DerCertificate> systemRootCertificates() { return {}; }

}  // namespace velmor::platform
