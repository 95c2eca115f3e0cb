#include "velmor/platform/installer_start.h"

#include "windows_detail.h"

namespace velmor::platform {

namespace {

// Strict UTF-8 to UTF-16; nothing for ill-formed text.
std::optional<std::wstring> wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

bool startInstallerDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::wstring> argv{program.native()};
    for (const std::string& a : arguments) {
        auto w = wide(a);
        if (!w) return false;
        argv.push_back(std::move(*w));
    }
    std::wstring commandLine = windows_detail::buildCommandLine(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // The program by its full path (no search), no inherited handles, its own process group and no
    // console of ours: it outlives this program, which it is about to close.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace velmor::platform
