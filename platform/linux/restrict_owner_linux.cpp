#include "velmor/platform/data_protection.h"

#include <sys/stat.h>

namespace velmor::platform {

void restrictOwner(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return;
    const mode_t mode = std::filesystem::is_directory(status) ? 0700 : 0600;
    (void)::chmod(path.c_str(), mode);
}

}  // namespace velmor::platform
