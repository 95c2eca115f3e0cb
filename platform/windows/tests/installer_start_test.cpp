#include "velmor/platform/installer_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace velmor::platform {
namespace {

TEST(InstallerStart, StartsTheProgramDetachedWithTheThreeArguments) {
    test::TempFolder folder(L"velmor installer");
    const auto output = folder.path() / L"arguments.txt";
    // The child inherits these: it runs as the helper that writes its arguments down.
    test::ScopedEnvironment mode(test::kChildModeVariable, L"entry-arguments");
    test::ScopedEnvironment out(test::kChildOutputVariable, output.c_str());
    ASSERT_TRUE(startInstallerDetached(test::selfPath(), {"/SILENT", "/NORESTART", "/CLOSEAPPLICATIONS"}));
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::error_code ec;
        if (std::filesystem::exists(output, ec)) {
            const auto bytes = test::readFile(output);
            text.assign(bytes.begin(), bytes.end());
        }
    }
    EXPECT_EQ(text, test::hex("/SILENT") + "\n" + test::hex("/NORESTART") + "\n" + test::hex("/CLOSEAPPLICATIONS") + "\n");
}

TEST(InstallerStart, AMissingProgramIsAFailure) {
    test::TempFolder folder(L"velmor installer missing");
    EXPECT_FALSE(startInstallerDetached(folder.path() / L"Velmor-Setup-1.exe", {"/SILENT"}));
    EXPECT_FALSE(startInstallerDetached(test::selfPath(), {std::string("\xff")})) << "ill-formed UTF-8";
}

}  // namespace
}  // namespace velmor::platform
