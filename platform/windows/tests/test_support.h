#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::test {

// Names of the environment variables that turn the test executable into a helper child process.
inline constexpr wchar_t kChildModeVariable[] = L"VELMOR_TEST_CHILD";
inline constexpr wchar_t kChildOutputVariable[] = L"VELMOR_TEST_OUT";

// Runs a helper mode when the environment asks for one; returns its exit code, or nothing.
std::optional<int> runChildMode();

std::filesystem::path selfPath();

// The bytes that a helper child seals; a test pattern, not a secret.
std::vector<std::uint8_t> sealPattern();

std::string hex(std::string_view bytes);

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores the previous state.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const wchar_t* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

// Starts this executable with the given command line (its first token is the program path) in a
// helper mode that writes to `output`; waits and returns the exit code, or -1 when it did not start.
int runSelf(const wchar_t* mode, const std::filesystem::path& output, std::wstring commandLine,
            DWORD creationFlags = CREATE_NO_WINDOW);

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace velmor::test
