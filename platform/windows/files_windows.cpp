#include "velmor/platform/data_protection.h"
#include "velmor/platform/files.h"

#include <windows.h>

#include <vector>

namespace velmor::platform {

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
    // Never a copy: without MOVEFILE_COPY_ALLOWED a move across volumes fails instead.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    error = "Windows error " + std::to_string(GetLastError());
    return false;
}

bool makeOwnerOnlyFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder.lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    while (!at.empty() && GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
        restrictOwner(*it);
    }
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (missing.empty()) restrictOwner(folder);
    return true;
}

}  // namespace velmor::platform
