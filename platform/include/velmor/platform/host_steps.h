#pragma once

// The host's process set-up steps that only Windows needs (console, COM, command-line arguments,
// window title, title-bar theme). Plain standard C++: no Qt, no platform header. On Linux the steps
// are no-ops or portable; the pure rules below are shared by both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform {

// An argument is converted over at most this many UTF-16 units.
inline constexpr std::size_t kMaxArgumentUnits = 32767;
// The profile value is read into a buffer of this many UTF-16 units, terminator included.
inline constexpr std::size_t kProfileBufferUnits = 128;
inline constexpr std::u16string_view kWindowTitle = u"Velmor";

// ---- Pure rules -------------------------------------------------------------------------------

// Strict UTF-16 to UTF-8: nothing when the text holds an unpaired surrogate.
inline std::optional<std::string> utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size()) return std::nullopt;
            const std::uint32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// One entry argument: its first kMaxArgumentUnits units as UTF-8; the empty text when that fails.
inline std::string entryArgumentFromUtf16(std::u16string_view argument) {
    return utf8FromUtf16(argument.substr(0, kMaxArgumentUnits)).value_or(std::string());
}

// The arguments after the program path, in order.
inline std::vector<std::string> entryArgumentsFromUtf16(std::span<const std::u16string> arguments) {
    std::vector<std::string> out;
    out.reserve(arguments.size());
    for (const auto& argument : arguments) out.push_back(entryArgumentFromUtf16(argument));
    return out;
}

// The main window's title for the profile value as read into the 128-unit buffer: titled for 1 to
// 127 units, kept unchanged (not trimmed); plain for an empty or a longer value.
inline std::u16string windowTitleForProfile(std::u16string_view profile) {
    if (profile.empty() || profile.size() >= kProfileBufferUnits) return std::u16string(kWindowTitle);
    std::u16string title(kWindowTitle);
    title += u" (";
    title += profile;
    title += u")";
    return title;
}

// The title bar for the user's "AppsUseLightTheme" value: dark for 0, light for any other value,
// nothing to change when the value could not be read.
inline std::optional<bool> darkTitleBarFor(std::optional<std::uint32_t> appsUseLightTheme) {
    if (!appsUseLightTheme) return std::nullopt;
    return *appsUseLightTheme == 0;
}

// ---- Process steps ----------------------------------------------------------------------------

// Attaches to the parent process's console; when there is none and a debugger is present, opens a
// console of its own. Failures are ignored.
void attachConsole();

// Opens a console and points standard output and standard error at it. Failures are ignored.
void openDebuggerConsole();

// Initialises COM single-threaded (apartment-threaded) for the calling thread; the result is ignored.
void initializeCom();
void uninitializeCom();

// The entry arguments after the program path, as UTF-8. Windows reads them from the process command
// line (argc and argv are not used there); elsewhere they are argv[1] to argv[argc - 1].
std::vector<std::string> entryArguments(int argc, char** argv);

// The main window's title from the environment variable VELMOR_PROFILE.
std::u16string windowTitle();

// Applies the user's light or dark theme to the title bar of a native top-level window (an HWND on
// Windows). Changes nothing when the theme cannot be read, and nothing outside Windows.
void applyTitleBarTheme(void* nativeWindow);

// To be called with every message of that window: re-applies the title-bar theme when the system's
// colourisation changed. Returns true when the message was that one.
bool handleTitleBarThemeMessage(void* nativeWindow, unsigned message);

}  // namespace velmor::platform
