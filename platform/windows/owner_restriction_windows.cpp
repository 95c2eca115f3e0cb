#include "velmor/platform/data_protection.h"
#include "windows_detail.h"

#include <sddl.h>

#include <memory>

namespace velmor::platform {
namespace windows_detail {

std::wstring quoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring out = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            // Doubled so that the closing quote stays a quote.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(*it);
        }
    }
    out.push_back(L'"');
    return out;
}

std::wstring buildCommandLine(std::span<const std::wstring> argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line.push_back(L' ');
        // The program path is read up to the next quote, without escapes (a path holds no quote).
        line += i == 0 ? L"\"" + argv[0] + L"\"" : quoteArgument(argv[i]);
    }
    return line;
}

std::optional<std::wstring> currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    std::unique_ptr<void, decltype(&CloseHandle)> tokenOwner(token, &CloseHandle);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<std::byte> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

std::vector<std::wstring> icaclsArguments(const std::filesystem::path& path, std::wstring_view userSid) {
    return {path.native(), L"/inheritance:r", L"/grant:r", L"*" + std::wstring(userSid) + L":F"};
}

void restrictOwnerWith(const std::filesystem::path& path, const std::filesystem::path& tool) {
    // Granted to the account this process runs as, not to a name taken from the environment.
    const auto sid = currentUserSid();
    if (!sid) return;
    std::vector<std::wstring> argv{tool.native()};
    for (auto& argument : icaclsArguments(path, *sid)) argv.push_back(std::move(argument));
    std::wstring commandLine = buildCommandLine(argv);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // No shell, no search path, no console window, no inherited handles; the outcome is ignored.
    if (!CreateProcessW(tool.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        return;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
}

}  // namespace windows_detail

void restrictOwner(const std::filesystem::path& path) {
    try {
        wchar_t system[MAX_PATH];
        const UINT length = GetSystemDirectoryW(system, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return;
        windows_detail::restrictOwnerWith(path, std::filesystem::path(system) / L"icacls.exe");
    } catch (...) {
        // The caller's operation goes on without the restriction.
    }
}

}  // namespace velmor::platform
