#include "velmor/platform/data_protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_support.h"

namespace velmor::platform {
namespace {

Bytes randomBytes(std::size_t size) {
    std::random_device device;
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    return bytes;
}

TEST(UserDataProtection, SealThenUnsealGivesTheBytesBack) {
    auto protection = makeUserDataProtection();
    const Bytes key = randomBytes(32);
    const Bytes sealed = protection->seal(key);
    EXPECT_GT(sealed.size(), key.size());
    EXPECT_TRUE(std::search(sealed.begin(), sealed.end(), key.begin(), key.end()) == sealed.end())
        << "the sealed form holds the plain bytes";
    EXPECT_TRUE(protection->unseal(sealed) == key);
}

TEST(UserDataProtection, DamagedSealedBytesFail) {
    auto protection = makeUserDataProtection();
    const Bytes sealed = protection->seal(randomBytes(32));

    Bytes lastFlipped = sealed;
    lastFlipped.back() ^= 0x01;
    const Bytes truncated(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed.size() / 2));
    const Bytes shortByOne(sealed.begin(), sealed.end() - 1);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"last byte changed", lastFlipped},
        {"cut in half", truncated},
        {"one byte short", shortByOne},
        {"empty", Bytes{}},
        {"unsealed key of 32 bytes", randomBytes(32)},
        {"random bytes", randomBytes(sealed.size())},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(protection->unseal(c.bytes), DataProtectionError) << c.name;
    }
}

TEST(UserDataProtection, BytesSealedByAnotherProcessOfTheUserUnseal) {
    test::TempFolder folder(L"velmor seal");
    const auto output = folder.path() / L"master.key";
    ASSERT_EQ(test::runSelf(L"seal", output, L"\"" + test::selfPath().native() + L"\""), 0);
    const Bytes sealed = test::readFile(output);
    ASSERT_FALSE(sealed.empty());
    EXPECT_TRUE(makeUserDataProtection()->unseal(sealed) == test::sealPattern());
}

}  // namespace
}  // namespace velmor::platform
