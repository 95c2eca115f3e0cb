#include "velmor/platform/host_steps.h"
#include "windows_detail.h"

#include <gtest/gtest.h>

#include <dwmapi.h>
#include <objbase.h>

#include <fstream>
#include <thread>

#include "test_support.h"

namespace velmor::platform {
namespace {

std::string readText(const std::filesystem::path& path) {
    const auto bytes = test::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(HostEntryArguments, ArriveAsUtf8AndAnUnpairedSurrogateAsTheEmptyText) {
    test::TempFolder folder(L"velmor arguments");
    const auto output = folder.path() / L"arguments.txt";
    std::wstring unpaired = L"bad";
    unpaired.push_back(static_cast<wchar_t>(0xD800));
    const std::wstring commandLine = L"\"" + test::selfPath().native() + L"\" plain \"with space\" " +
                                     L"\u00e9\u20ac\U0001F600 " + unpaired + L" \"\" \"say \\\"hi\\\"\" last";
    ASSERT_EQ(test::runSelf(L"entry-arguments", output, commandLine), 0);
    const std::string expected = test::hex("plain") + "\n" + test::hex("with space") + "\n" +
                                 test::hex("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") + "\n" + "\n" + "\n" +
                                 test::hex("say \"hi\"") + "\n" + test::hex("last") + "\n";
    EXPECT_EQ(readText(output), expected);
}

TEST(HostEntryArguments, ConversionAgreesWithTheSystemsStrictConversion) {
    const std::wstring samples[] = {
        L"ascii", L"\u00e9\u20ac", L"\U0001F600x", std::wstring{L'a', wchar_t(0xD800)},
        std::wstring{wchar_t(0xDC00)}, std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}, L"\U0010FFFF",
    };
    for (const auto& sample : samples) {
        const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, sample.data(),
                                             static_cast<int>(sample.size()), nullptr, 0, nullptr, nullptr);
        std::string system(static_cast<std::size_t>(size), '\0');
        if (size > 0) {
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, sample.data(), static_cast<int>(sample.size()),
                                system.data(), size, nullptr, nullptr);
        }
        const std::u16string units(sample.begin(), sample.end());
        EXPECT_EQ(entryArgumentFromUtf16(units), system) << test::hex(system);
    }
}

TEST(HostWindowTitle, ComesFromTheProfileVariable) {
    const std::wstring fits(127, L'p');
    const std::wstring tooLong(128, L'p');
    const struct {
        const char* name;
        const wchar_t* value;
        std::u16string title;
    } cases[] = {
        {"unset", nullptr, u"Velmor"},
        {"empty", L"", u"Velmor"},
        {"alice", L"alice", u"Velmor (alice)"},
        {"not trimmed", L" alice ", u"Velmor ( alice )"},
        {"127 characters", fits.c_str(), u"Velmor (" + std::u16string(fits.begin(), fits.end()) + u")"},
        {"128 characters", tooLong.c_str(), u"Velmor"},
    };
    for (const auto& c : cases) {
        test::ScopedEnvironment profile(L"VELMOR_PROFILE", c.value);
        EXPECT_TRUE(windowTitle() == c.title) << c.name;
    }
}

// Redirects HKEY_CURRENT_USER of this process to a key of its own, removed at the end.
class SandboxedCurrentUser {
public:
    SandboxedCurrentUser() {
        name_ = L"Software\\VelmorTests\\CurrentUser" + std::to_wstring(GetCurrentProcessId());
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_,
                                  nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root_), ERROR_SUCCESS);
    }
    ~SandboxedCurrentUser() {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegCloseKey(root_);
        RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmorTests");
    }
    SandboxedCurrentUser(const SandboxedCurrentUser&) = delete;
    SandboxedCurrentUser& operator=(const SandboxedCurrentUser&) = delete;

    // Sets "AppsUseLightTheme" to a DWORD, to a text, or removes it.
    void setLightTheme(std::optional<DWORD> value, bool asText = false) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        if (!value) {
            RegDeleteValueW(key, L"AppsUseLightTheme");
        } else if (asText) {
            const std::wstring text = std::to_wstring(*value);
            RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        } else {
            RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value),
                           sizeof(DWORD));
        }
        RegCloseKey(key);
    }

    static constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

private:
    std::wstring name_;
    HKEY root_ = nullptr;
};

struct AttributeCall {
    HWND window;
    DWORD attribute;
    BOOL value;
    DWORD size;
};
std::vector<AttributeCall> attributeCalls;

HRESULT WINAPI recordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
    attributeCalls.push_back({window, attribute, size == sizeof(BOOL) ? *static_cast<const BOOL*>(value) : -1, size});
    return S_OK;
}

TEST(HostTitleBarTheme, FollowsTheUsersLightThemeValue) {
    SandboxedCurrentUser user;
    const auto window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    const struct {
        const char* name;
        std::optional<DWORD> value;
        bool asText;
        std::optional<BOOL> dark;
    } cases[] = {
        {"light theme off", 0, false, TRUE},
        {"light theme on", 1, false, FALSE},
        {"missing", std::nullopt, false, std::nullopt},
        {"not a DWORD", 0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        user.setLightTheme(c.value, c.asText);
        attributeCalls.clear();
        windows_detail::applyTitleBarThemeWith(window, &recordAttribute);
        if (!c.dark) {
            EXPECT_TRUE(attributeCalls.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(attributeCalls.size(), 1u) << c.name;
        EXPECT_EQ(attributeCalls[0].window, window);
        EXPECT_EQ(attributeCalls[0].attribute, 20u);
        EXPECT_EQ(attributeCalls[0].size, sizeof(BOOL));
        EXPECT_EQ(attributeCalls[0].value, *c.dark) << c.name;
    }
}

TEST(HostTitleBarTheme, IsAppliedAgainWhenTheColourisationChanges) {
    SandboxedCurrentUser user;
    user.setLightTheme(1);
    const auto window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5678));
    attributeCalls.clear();
    EXPECT_FALSE(windows_detail::handleTitleBarThemeMessageWith(window, WM_SIZE, &recordAttribute));
    EXPECT_FALSE(windows_detail::handleTitleBarThemeMessageWith(window, WM_SETTINGCHANGE, &recordAttribute));
    EXPECT_TRUE(attributeCalls.empty());

    user.setLightTheme(0);
    EXPECT_TRUE(windows_detail::handleTitleBarThemeMessageWith(window, WM_DWMCOLORIZATIONCOLORCHANGED,
                                                               &recordAttribute));
    ASSERT_EQ(attributeCalls.size(), 1u);
    EXPECT_EQ(attributeCalls[0].value, TRUE);
}

TEST(HostTitleBarTheme, AppliesToARealWindow) {
    SandboxedCurrentUser user;
    user.setLightTheme(0);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"VELMOR_THEME_TEST";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Velmor", WS_OVERLAPPEDWINDOW, 10, 10, 320, 200,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr) << "no window (is there a display?)";

    applyTitleBarTheme(window);
    EXPECT_TRUE(handleTitleBarThemeMessage(window, WM_DWMCOLORIZATIONCOLORCHANGED));
    EXPECT_FALSE(handleTitleBarThemeMessage(window, WM_PAINT));
    BOOL dark = FALSE;
    // Only a system with the desktop window manager reports the attribute back.
    if (SUCCEEDED(DwmGetWindowAttribute(window, 20, &dark, sizeof(dark)))) {
        EXPECT_EQ(dark, TRUE);
    }

    DestroyWindow(window);
    UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
}

TEST(HostCom, InitialisesASingleThreadedApartment) {
    std::optional<APTTYPE> type;
    std::thread([&] {
        initializeCom();
        APTTYPE apartment{};
        APTTYPEQUALIFIER qualifier{};
        if (SUCCEEDED(CoGetApartmentType(&apartment, &qualifier))) type = apartment;
        uninitializeCom();
    }).join();
    ASSERT_TRUE(type.has_value());
    EXPECT_TRUE(*type == APTTYPE_STA || *type == APTTYPE_MAINSTA) << static_cast<int>(*type);
}

TEST(HostConsole, AttachesToTheParentsConsoleOrOpensOneOnlyUnderADebugger) {
    const struct {
        const char* name;
        const wchar_t* host;
        const char* expected;
    } cases[] = {
        {"started from a console", L"console-host", "console"},
        {"started without a console", L"no-console-host", "none"},
        {"started under a debugger", L"debugger-host", "console"},
    };
    test::TempFolder folder(L"velmor console");
    for (const auto& c : cases) {
        const auto output = folder.path() / (std::wstring(c.host) + L".txt");
        ASSERT_EQ(test::runSelf(c.host, output, L"\"" + test::selfPath().native() + L"\"", DETACHED_PROCESS), 0)
            << c.name;
        EXPECT_EQ(readText(output), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velmor::platform
