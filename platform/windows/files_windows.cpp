#include "velmor/platform/data_protection.h"
#include "velmor/platform/files.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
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

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::vector<BYTE> tokenInformation(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    Handle held(token);
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetTokenInformation(token, kind, info.data(), size, &size)) return {};
    return info;
}

// The owner of an opened object is this process's user, or the owner its token gives new objects
// (an elevated administrator's folders are owned by the Administrators group).
bool ownedByThisUser(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool own = false;
    const std::vector<BYTE> user = tokenInformation(TokenUser);
    if (!user.empty() && EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) own = true;
    const std::vector<BYTE> defaultOwner = tokenInformation(TokenOwner);
    if (!defaultOwner.empty() && EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(defaultOwner.data())->Owner))
        own = true;
    LocalFree(descriptor);
    return own;
}

}  // namespace

std::filesystem::path writeNewFileInFolder(const std::filesystem::path& folder,
                                           const std::function<std::filesystem::path(int attempt)>& nameFor,
                                           std::string_view bytes, std::string& error) {
    // The folder itself, not what a junction or link at its name points to; held without delete
    // sharing, so it cannot be renamed or swapped while the file is made in it.
    Handle dir(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (dir.get() == INVALID_HANDLE_VALUE) {
        dir.release();
        error = "Windows error " + std::to_string(GetLastError());
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(dir.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        error = "the folder is a link or not a folder";
        return {};
    }
    if (!ownedByThisUser(dir.get())) {
        error = "the folder is not the user's own";
        return {};
    }
    constexpr int kAttempts = 1000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::filesystem::path name = nameFor(attempt);
        if (name.empty() || name.has_parent_path() || name == L"." || name == L"..") {
            error = "not a file name";
            return {};
        }
        const std::filesystem::path path = folder / name;
        // CREATE_NEW fails on anything already at the name, a link included.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            error = "Windows error " + std::to_string(code);
            return {};
        }
        bool written = true;
        for (std::string_view rest = bytes; written && !rest.empty();) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30));
            written = WriteFile(file, rest.data(), chunk, &n, nullptr) && n > 0;
            rest.remove_prefix(n);
        }
        written = written && FlushFileBuffers(file);
        const DWORD code = GetLastError();
        CloseHandle(file);
        if (!written) {
            DeleteFileW(path.c_str());  // no half-written file stays behind
            error = "Windows error " + std::to_string(code);
            return {};
        }
        return name;
    }
    error = "no free file name";
    return {};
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
