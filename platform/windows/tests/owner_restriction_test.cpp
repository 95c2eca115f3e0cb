#include "velmor/platform/data_protection.h"
#include "velmor/platform/host_steps.h"
#include "windows_detail.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include "test_support.h"

namespace velmor::platform {
namespace {

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out;
    if (argv == nullptr) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
    LocalFree(argv);
    return out;
}

std::string narrow(const std::wstring& text) {
    std::u16string units(text.begin(), text.end());
    return utf8FromUtf16(units).value_or("(not UTF-16)");
}

TEST(CommandLineQuoting, EveryArgumentReadsBackUnchanged) {
    const std::vector<std::wstring> arguments{
        L"plain",
        L"with space",
        L"C:\\Users\\A B\\AppData\\Roaming\\velmor_secrets\\vault\\secrets.vault",
        L"quote\"inside",
        L"\"quoted\"",
        L"trailing backslash\\",
        L"trailing backslashes\\\\",
        L"backslashes before quote\\\\\"x",
        L"tab\there",
        L"",
        L"\\\\server\\share with space\\",
        L"*S-1-5-21-1-2-3-1001:F",
    };
    std::vector<std::wstring> argv{L"C:\\Program Files\\Velmor\\tool.exe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(splitCommandLine(windows_detail::buildCommandLine(argv)), argv);
    for (const auto& argument : arguments) {
        const std::vector<std::wstring> pair{L"tool.exe", argument};
        EXPECT_EQ(splitCommandLine(windows_detail::buildCommandLine(pair)), pair) << narrow(argument);
    }
}

TEST(OwnerRestriction, IcaclsGetsThePathAndAFullGrantToTheTokenUser) {
    const auto sid = windows_detail::currentUserSid();
    ASSERT_TRUE(sid.has_value());
    ASSERT_EQ(sid->rfind(L"S-1-", 0), 0u) << narrow(*sid);

    test::TempFolder folder(L"velmor icacls");
    const auto record = folder.path() / L"command line.bin";
    // Paths that only the argument vector can carry whole, quotes included.
    const std::filesystem::path paths[] = {
        folder.path() / L"velmor secrets" / L"secrets.vault",
        L"C:\\odd \"quoted\" folder\\master.key",
        L"C:\\folder with trailing backslash\\",
    };
    test::ScopedEnvironment mode(test::kChildModeVariable, L"command-line");
    test::ScopedEnvironment output(test::kChildOutputVariable, record.c_str());
    for (const auto& path : paths) {
        std::filesystem::remove(record);
        windows_detail::restrictOwnerWith(path, test::selfPath());
        const auto bytes = test::readFile(record);
        ASSERT_EQ(bytes.size() % sizeof(wchar_t), 0u);
        const std::wstring line(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
        const std::vector<std::wstring> expected{
            test::selfPath().native(), path.native(), L"/inheritance:r", L"/grant:r", L"*" + *sid + L":F"};
        EXPECT_EQ(splitCommandLine(line), expected) << narrow(line);
    }
}

TEST(OwnerRestriction, RestrictedFileStaysReadableByTheUser) {
    test::TempFolder folder(L"velmor owner");
    const auto vaultFolder = folder.path() / L"velmor secrets" / L"vault alice";
    std::filesystem::create_directories(vaultFolder);
    const auto file = vaultFolder / L"secrets.vault";
    const std::vector<std::uint8_t> content{1, 2, 3, 4, 5};
    test::writeFile(file, content);

    restrictOwner(vaultFolder);
    restrictOwner(file);

    EXPECT_EQ(test::readFile(file), content);
    test::writeFile(file, {9, 8});
    EXPECT_EQ(test::readFile(file), (std::vector<std::uint8_t>{9, 8}));
}

TEST(OwnerRestriction, FailuresAreIgnored) {
    test::TempFolder folder(L"velmor owner missing");
    EXPECT_NO_THROW(restrictOwner(folder.path() / L"does not exist.key"));
    EXPECT_NO_THROW(windows_detail::restrictOwnerWith(folder.path() / L"x", folder.path() / L"no such tool.exe"));
}

}  // namespace
}  // namespace velmor::platform
