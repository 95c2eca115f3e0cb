// The account-password check against the real PAM stack, with a throwaway account made for the run.
#include "velmor/platform/user_verification.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace velmor::platform {
namespace {

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string randomText(std::size_t n) {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += alphabet[device() % (sizeof(alphabet) - 1)];
    return text;
}

// A local account with a known password, removed again at the end.
class ThrowawayAccount : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: making a throwaway account needs root; the PAM check did not run";
        if (run("command -v useradd >/dev/null && command -v chpasswd >/dev/null && command -v userdel >/dev/null") != 0)
            GTEST_SKIP() << "SKIPPED: useradd, chpasswd or userdel missing; the PAM check did not run";
        if (!accountPasswordCheckAvailable())
            GTEST_SKIP() << "SKIPPED: PAM cannot be started here; the PAM check did not run";
        name = "velmorpam" + std::to_string(::getpid());
        password = randomText(20);
        if (run("useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "SKIPPED: useradd refused to make " << name << "; the PAM check did not run";
        made = true;
        FILE* pipe = ::popen("chpasswd", "w");
        ASSERT_NE(pipe, nullptr);
        const std::string line = name + ":" + password + "\n";
        std::fwrite(line.data(), 1, line.size(), pipe);
        ASSERT_EQ(::pclose(pipe), 0) << "chpasswd failed";
    }
    void TearDown() override {
        if (made) run("userdel " + name + " >/dev/null 2>&1");
    }
    std::string name, password;
    bool made = false;
};

TEST_F(ThrowawayAccount, ItsOwnPasswordPassesAndAnythingElseIsRefused) {
    EXPECT_EQ(checkAccountPassword(name, password.c_str()), PasswordCheck::passed);
    const std::string wrong = password + "x";
    EXPECT_EQ(checkAccountPassword(name, wrong.c_str()), PasswordCheck::refused);
    EXPECT_EQ(checkAccountPassword(name, ""), PasswordCheck::refused);
    // Another account's password does not open this one.
    EXPECT_NE(checkAccountPassword("velmor-no-such-user", password.c_str()), PasswordCheck::passed);
}

}  // namespace
}  // namespace velmor::platform
