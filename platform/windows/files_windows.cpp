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
    // The folders live under the user's own profile and inherit its per-user access list; the vault
    // restricts its own folder and files further (icacls), so nothing is spawned here.
    if (folder.empty()) return false;
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder.lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    while (!at.empty() && GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

InstanceLock::InstanceLock(const std::filesystem::path& file) {
    // No sharing: a second open of the file by anyone fails while this handle lives.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        m_state = GetLastError() == ERROR_SHARING_VIOLATION ? State::heldElsewhere : State::unavailable;
        return;
    }
    m_handle = h;
    m_state = State::held;
}

InstanceLock::~InstanceLock() {
    if (m_handle) CloseHandle(static_cast<HANDLE>(m_handle));
}

}  // namespace velmor::platform
