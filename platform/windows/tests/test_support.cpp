#include "test_support.h"

#include "velmor/platform/data_protection.h"
#include "velmor/platform/host_steps.h"

#include <fstream>
#include <iterator>

namespace velmor::test {
namespace {

bool hasConsole() {
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    const bool console = GetConsoleMode(out, &mode) != FALSE;
    CloseHandle(out);
    return console;
}

void writeText(const std::filesystem::path& path, std::string_view text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::wstring selfCommandLine() {
    return L"\"" + selfPath().native() + L"\"";
}

// Runs the "console" helper under this process as its debugger.
int runConsoleChildUnderDebugger(const std::filesystem::path& output) {
    ScopedEnvironment mode(kChildModeVariable, L"console");
    ScopedEnvironment out(kChildOutputVariable, output.c_str());
    std::wstring commandLine = selfCommandLine();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(selfPath().c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DEBUG_ONLY_THIS_PROCESS | DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    int exitCode = -1;
    for (;;) {
        DEBUG_EVENT event{};
        if (!WaitForDebugEvent(&event, 60000)) {
            TerminateProcess(process.hProcess, 3);
            break;
        }
        DWORD status = DBG_CONTINUE;
        bool done = false;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            exitCode = static_cast<int>(event.u.ExitProcess.dwExitCode);
            done = true;
            break;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (done) break;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exitCode;
}

}  // namespace

std::filesystem::path selfPath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::uint8_t> sealPattern() {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    return bytes;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<int> runChildMode() {
    wchar_t mode[64];
    const DWORD modeLength = GetEnvironmentVariableW(kChildModeVariable, mode, 64);
    if (modeLength == 0 || modeLength >= 64) return std::nullopt;
    std::wstring outBuffer(MAX_PATH * 4, L'\0');
    const DWORD outLength =
        GetEnvironmentVariableW(kChildOutputVariable, outBuffer.data(), static_cast<DWORD>(outBuffer.size()));
    if (outLength == 0 || outLength >= outBuffer.size()) return 2;
    outBuffer.resize(outLength);
    const std::filesystem::path output(outBuffer);
    const std::wstring_view which(mode, modeLength);

    if (which == L"command-line") {
        const std::wstring_view line(GetCommandLineW());
        const auto* begin = reinterpret_cast<const std::uint8_t*>(line.data());
        writeFile(output, std::vector<std::uint8_t>(begin, begin + line.size() * sizeof(wchar_t)));
        return 0;
    }
    if (which == L"entry-arguments") {
        std::string text;
        for (const auto& argument : platform::entryArguments(0, nullptr)) text += hex(argument) + "\n";
        writeText(output, text);
        return 0;
    }
    if (which == L"seal") {
        const auto pattern = sealPattern();
        writeFile(output, platform::makeUserDataProtection()->seal(pattern));
        return 0;
    }
    if (which == L"console") {
        platform::attachConsole();
        writeText(output, hasConsole() ? "console" : "none");
        return 0;
    }
    if (which == L"console-host") {
        if (!AllocConsole()) return 4;
        return runSelf(L"console", output, selfCommandLine(), DETACHED_PROCESS);
    }
    if (which == L"no-console-host") {
        return runSelf(L"console", output, selfCommandLine(), DETACHED_PROCESS);
    }
    if (which == L"debugger-host") {
        return runConsoleChildUnderDebugger(output);
    }
    return 2;
}

TempFolder::TempFolder(const std::wstring& name) {
    path_ = std::filesystem::temp_directory_path() /
            (name + L" " + std::to_wstring(GetCurrentProcessId()) + L" " + std::to_wstring(GetTickCount64()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed > 0) {
        std::wstring old(needed, L'\0');
        const DWORD length = GetEnvironmentVariableW(name, old.data(), needed);
        old.resize(length);
        previous_ = old;
    }
    SetEnvironmentVariableW(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

int runSelf(const wchar_t* mode, const std::filesystem::path& output, std::wstring commandLine,
            DWORD creationFlags) {
    ScopedEnvironment modeVariable(kChildModeVariable, mode);
    ScopedEnvironment outputVariable(kChildOutputVariable, output.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(selfPath().c_str(), commandLine.data(), nullptr, nullptr, FALSE, creationFlags, nullptr,
                        nullptr, &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, 60000);
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.hProcess, &exitCode) || exitCode == STILL_ACTIVE) {
        TerminateProcess(process.hProcess, 3);
        exitCode = static_cast<DWORD>(-1);
    }
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmor::test
