#pragma once

// Plain standard C++: the Windows side builds without Qt.
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::platform {

// Starts the downloaded installer `program` as a detached process with `arguments` (UTF-8). False
// when it could not be started (never reported as a start).
bool startInstallerDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace velmor::platform
