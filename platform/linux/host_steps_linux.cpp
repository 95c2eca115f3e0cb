#include "velmor/platform/host_steps.h"

#include <cstdlib>

// Outside Windows the process needs no console, COM or title-bar set-up: the toolkit follows the
// desktop. Only the title rule applies.
namespace velmor::platform {
namespace {

// Lenient UTF-8 to UTF-16 for a value from the environment: a malformed sequence becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t c = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            minimum = 0x10000;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (next & 0x3F);
            }
        }
        if (valid && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    return out;
}

}  // namespace

void attachConsole() {}

void openDebuggerConsole() {}

void initializeCom() {}

void uninitializeCom() {}

std::vector<std::string> entryArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

std::u16string windowTitle() {
    const char* profile = std::getenv("VELMOR_PROFILE");
    return windowTitleForProfile(profile == nullptr ? std::u16string() : utf16FromUtf8(profile));
}

void applyTitleBarTheme(void*) {}

bool handleTitleBarThemeMessage(void*, unsigned) {
    return false;
}

}  // namespace velmor::platform
