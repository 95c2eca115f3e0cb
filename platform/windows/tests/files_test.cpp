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
