#pragma once

// Internals of the Windows platform layer, shared with its tests. Windows only.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform::windows_detail {

// One argument quoted so that CommandLineToArgvW (and the C runtime) read it back unchanged.
std::wstring quoteArgument(std::wstring_view argument);

// A whole command line: the program path first, then the arguments, each quoted.
std::wstring buildCommandLine(std::span<const std::wstring> argv);

// The string form ("S-1-…") of the user SID of this process's token; nothing when it cannot be read.
std::optional<std::wstring> currentUserSid();

// The arguments given to icacls after its own path.
std::vector<std::wstring> icaclsArguments(const std::filesystem::path& path, std::wstring_view userSid);

// The owner restriction with the tool given by its full path; the public one uses the system's icacls.
void restrictOwnerWith(const std::filesystem::path& path, const std::filesystem::path& tool);

// The user's "AppsUseLightTheme" value; nothing when it is missing or not a DWORD.
std::optional<DWORD> readAppsUseLightTheme();

using SetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
void applyTitleBarThemeWith(HWND window, SetWindowAttributeFn setAttribute);
bool handleTitleBarThemeMessageWith(HWND window, UINT message, SetWindowAttributeFn setAttribute);

}  // namespace velmor::platform::windows_detail
