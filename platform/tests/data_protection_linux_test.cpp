#include "velmor/platform/files.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

using namespace velmor::platform;

namespace {
Bytes bytes(const char* s) { return Bytes(s, s + std::strlen(s)); }
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
}  // namespace

TEST(LinuxDataProtection, SealsForThisUserOnly) {
    velmor::test::TempAppData dir;
    const std::filesystem::path keyFile = dir.root().toStdString() + "/config/Velmor/data-protection.key";
    const Bytes secret = bytes("thirty-two bytes of vault key...");
    Bytes sealed;
    {
        LinuxDataProtection dp(keyFile, false);
        sealed = dp.seal(secret);
        EXPECT_NE(sealed, secret);
        EXPECT_EQ(dp.unseal(sealed), secret);
    }
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(keyFile.parent_path()), 0700u);

    // Another instance (a later run) unseals with the kept key.
    LinuxDataProtection later(keyFile, false);
    EXPECT_EQ(later.unseal(sealed), secret);

    // Damage anywhere is refused.
    for (std::size_t i : {std::size_t{0}, std::size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_THROW(later.unseal(bad), DataProtectionError) << i;
    }
    EXPECT_THROW(later.unseal(Bytes(10, 0)), DataProtectionError);

    // A different user's key (another key file) cannot unseal.
    LinuxDataProtection other(dir.root().toStdString() + "/other.key", false);
    EXPECT_THROW(other.unseal(sealed), DataProtectionError);
}

TEST(LinuxDataProtection, DamagedKeyFileFailsInsteadOfMintingANewKey) {
    velmor::test::TempAppData dir;
    const std::filesystem::path keyFile = dir.root().toStdString() + "/k/data-protection.key";
    Bytes sealed = LinuxDataProtection(keyFile, false).seal(bytes("x"));
    std::filesystem::resize_file(keyFile, 7);
    LinuxDataProtection dp(keyFile, false);
    EXPECT_THROW(dp.unseal(sealed), DataProtectionError);
    // A key file of the wrong length stays so: damage, never a failure worth trying again.
    try {
        dp.unseal(sealed);
    } catch (const DataProtectionUnavailable&) {
        ADD_FAILURE() << "a damaged key file was reported as out of reach for now";
    } catch (const DataProtectionError&) {
    }
    EXPECT_EQ(std::filesystem::file_size(keyFile), 7u);
}

TEST(RestrictOwner, FilesAndFolders) {
    velmor::test::TempAppData dir;
    const std::filesystem::path folder = dir.root().toStdString() + "/f";
    std::filesystem::create_directories(folder);
    const auto file = folder / "a";
    { std::ofstream(file) << "x"; }
    ::chmod(file.c_str(), 0644);
    ::chmod(folder.c_str(), 0755);
    restrictOwner(file);
    restrictOwner(folder);
    restrictOwner(folder / "missing");  // ignored
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
}

namespace {
class FakeKeyring final : public Keyring {
public:
    Outcome outcome = Outcome::notFound;
    Bytes key;
    Answer read() override { return Answer{outcome, outcome == Outcome::found ? key : Bytes{}}; }
    bool write(const Bytes& k) override {
        if (outcome != Outcome::notFound) return false;
        key = k;
        outcome = Outcome::found;
        return true;
    }
};
}  // namespace

TEST(LinuxDataProtection, KeyringThatDoesNotAnswerNeverGetsAKeyFileInItsPlace) {
    velmor::test::TempAppData dir;
    const std::filesystem::path keyFile = dir.root().toStdString() + "/cfg/Velmor/data-protection.key";
    auto keyring = std::make_shared<FakeKeyring>();
    const Bytes sealed = LinuxDataProtection(keyFile, keyring).seal(bytes("vault key"));
    ASSERT_EQ(keyring->outcome, Keyring::Outcome::found);

    keyring->outcome = Keyring::Outcome::noAnswer;
    LinuxDataProtection silent(keyFile, keyring);
    EXPECT_THROW(silent.unseal(sealed), DataProtectionUnavailable);
    EXPECT_THROW(silent.seal(bytes("other")), DataProtectionUnavailable);
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    // Only the first seal of all, with nothing sealed before, may fall back to the key file.
    const Bytes first = silent.sealFirst(bytes("first"));
    EXPECT_TRUE(std::filesystem::exists(keyFile));
    EXPECT_EQ(silent.unseal(first), bytes("first"));

    // A key file made beside the keyring (as an earlier version did) does not lock out what the
    // keyring's key sealed.
    keyring->outcome = Keyring::Outcome::found;
    LinuxDataProtection both(keyFile, keyring);
    EXPECT_EQ(both.unseal(sealed), bytes("vault key"));
    EXPECT_EQ(both.unseal(first), bytes("first"));
}

TEST(InstanceLock, ASecondHoldOfTheSameFileIsRefusedUntilTheFirstEnds) {
    velmor::test::TempAppData dir;
    const std::filesystem::path file = dir.root().toStdString() + "/velmor.lock";
    {
        InstanceLock first(file);
        EXPECT_EQ(first.state(), InstanceLock::State::held);
        InstanceLock second(file);
        EXPECT_EQ(second.state(), InstanceLock::State::heldElsewhere);
        EXPECT_EQ(modeOf(file), 0600u);
    }
    InstanceLock again(file);
    EXPECT_EQ(again.state(), InstanceLock::State::held);
}
