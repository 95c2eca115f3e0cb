#include "velmor/platform/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace velmor::platform {
namespace {

std::string contentOf(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplaceFile, ReplacesAnExistingFileAndReportsAFailure) {
    test::TempFolder dir(L"velmor-replace");
    const auto from = dir.path() / L"secrets.vault.tmp";
    const auto to = dir.path() / L"secrets.vault";
    { std::ofstream(from, std::ios::binary) << "new"; }
    { std::ofstream(to, std::ios::binary) << "old"; }
    std::string error;
    ASSERT_TRUE(replaceFile(from, to, error)) << error;
    EXPECT_EQ(contentOf(to), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_FALSE(replaceFile(dir.path() / L"missing", to, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(contentOf(to), "new");
}

TEST(MakeOwnerOnlyFolders, CreatesMissingParents) {
    test::TempFolder dir(L"velmor-folders");
    const auto deep = dir.path() / L"velmor_secrets" / L"vault";
    ASSERT_TRUE(makeOwnerOnlyFolders(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(makeOwnerOnlyFolders(deep));  // already there
}

TEST(WriteNewFileInFolder, WritesANewFileAndNeverReplacesOne) {
    test::TempFolder dir(L"velmor-newfile");
    { std::ofstream(dir.path() / L"x.bin", std::ios::binary) << "old"; }
    const auto nameFor = [](int attempt) {
        return std::filesystem::path(attempt == 0 ? L"x.bin" : L"x (" + std::to_wstring(attempt) + L").bin");
    };
    std::string error;
    EXPECT_EQ(writeNewFileInFolder(dir.path(), nameFor, "new", error), std::filesystem::path(L"x (1).bin")) << error;
    EXPECT_EQ(contentOf(dir.path() / L"x.bin"), "old");
    EXPECT_EQ(contentOf(dir.path() / L"x (1).bin"), "new");
    EXPECT_TRUE(writeNewFileInFolder(dir.path() / L"missing", nameFor, "new", error).empty());
    EXPECT_FALSE(error.empty());
}

TEST(InstanceLock, ASecondHoldOfTheSameFileIsRefusedUntilTheFirstEnds) {
    test::TempFolder dir(L"velmor-lock");
    const auto file = dir.path() / L"velmor.lock";
    {
        InstanceLock first(file);
        EXPECT_EQ(first.state(), InstanceLock::State::held);
        InstanceLock second(file);
        EXPECT_EQ(second.state(), InstanceLock::State::heldElsewhere);
    }
    InstanceLock again(file);
    EXPECT_EQ(again.state(), InstanceLock::State::held);
}

}  // namespace
}  // namespace velmor::platform
