#include "velmor/platform/host_steps.h"
#include "windows_detail.h"

#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace velmor::platform {
namespace windows_detail {
namespace {

constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";
constexpr DWORD kImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, missing from older SDKs

}  // namespace

std::optional<DWORD> readAppsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

void applyTitleBarThemeWith(HWND window, SetWindowAttributeFn setAttribute) {
    const auto dark = darkTitleBarFor(readAppsUseLightTheme());
    if (!dark) return;
    const BOOL enable = *dark ? TRUE : FALSE;
    setAttribute(window, kImmersiveDarkMode, &enable, sizeof(enable));
}

bool handleTitleBarThemeMessageWith(HWND window, UINT message, SetWindowAttributeFn setAttribute) {
    if (message != WM_DWMCOLORIZATIONCOLORCHANGED) return false;
    applyTitleBarThemeWith(window, setAttribute);
    return true;
}

}  // namespace windows_detail

void attachConsole() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) openDebuggerConsole();
}

void openDebuggerConsole() {
    if (!AllocConsole()) return;
    FILE* stream = nullptr;
    if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

void initializeCom() {
    static_cast<void>(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void uninitializeCom() {
    CoUninitialize();
}

std::vector<std::string> entryArguments(int, char**) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return {};
    std::vector<std::u16string> arguments;
    for (int i = 1; i < count; ++i) {
        const std::wstring_view argument(argv[i]);
        arguments.emplace_back(argument.begin(), argument.end());
    }
    LocalFree(argv);
    return entryArgumentsFromUtf16(arguments);
}

std::u16string windowTitle() {
    wchar_t buffer[kProfileBufferUnits];
    const DWORD length = GetEnvironmentVariableW(L"VELMOR_PROFILE", buffer, kProfileBufferUnits);
    // A value that does not fit returns the size it needs, which is at least the buffer's size.
    if (length == 0 || length >= kProfileBufferUnits) return windowTitleForProfile({});
    return windowTitleForProfile(std::u16string(buffer, buffer + length));
}

void applyTitleBarTheme(void* nativeWindow) {
    windows_detail::applyTitleBarThemeWith(static_cast<HWND>(nativeWindow), &DwmSetWindowAttribute);
}

bool handleTitleBarThemeMessage(void* nativeWindow, unsigned message) {
    return windows_detail::handleTitleBarThemeMessageWith(static_cast<HWND>(nativeWindow), message,
                                                          &DwmSetWindowAttribute);
}

}  // namespace velmor::platform
