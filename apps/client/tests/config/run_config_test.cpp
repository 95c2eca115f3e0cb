#include "config/run_config.h"
#include "velmor/domain/errors.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(RunConfig, StartUpCheckOfTheBaseUrl) {
    struct Case {
        const char* url;
        bool passes;
    };
    const Case cases[] = {
        {"https://api.example.org", true},  {"https://127.0.0.1:8443", true}, {"http://api.example.org", false},
        {"api.example.org", false},         {"https://", false},              {"https:///path", false},
        {"", false},                        {"HTTPS://x.org", true},
    };
    for (const auto& c : cases) {
        if (c.passes) {
            EXPECT_NO_THROW(assertReleaseApiBase(QString::fromUtf8(c.url))) << c.url;
        } else {
            try {
                assertReleaseApiBase(QString::fromUtf8(c.url));
                ADD_FAILURE() << c.url;
            } catch (const StateError& e) {
                EXPECT_STREQ(e.what(), "Release VELMOR_API_BASE must be an https URL");
            }
        }
    }
}

TEST(RunConfig, DeveloperProfile) {
    EXPECT_EQ(devProfileFrom(QString()), QStringLiteral("default"));
    EXPECT_EQ(devProfileFrom(QStringLiteral("   ")), QStringLiteral("default"));
    EXPECT_EQ(devProfileFrom(QStringLiteral(" alice ")), QStringLiteral("alice"));
}

TEST(RunConfig, ProfileScopedNamesAndKeys) {
    struct Case {
        const char* name;
        const char* profile;
        const char* file;
    };
    const Case cases[] = {
        {"velmor_local.sqlite", "alice two", "velmor_local_alice_two.sqlite"},
        {"vault", "alice two", "vault_alice_two"},
        {"velmor_local.sqlite", "default", "velmor_local.sqlite"},
        {"vault", "Default", "vault_Default"},
        {".hidden", "p", ".hidden_p"},
        {"a.b.c", "p", "a.b_p.c"},
        {"x", "\xC3\xA9\xC3\xA9!", "x____"},  // non-ASCII and punctuation, one "_" per UTF-16 unit
    };
    for (const auto& c : cases)
        EXPECT_EQ(profileDbFileName(QString::fromUtf8(c.name), QString::fromUtf8(c.profile)), QString::fromUtf8(c.file))
            << c.name << " / " << c.profile;
    EXPECT_EQ(profileKey(QStringLiteral("velmor.session_json"), QStringLiteral("alice two")),
              QStringLiteral("velmor.session_json.alice two"));
    EXPECT_EQ(profileKey(QStringLiteral("velmor.session_json"), QStringLiteral("default")),
              QStringLiteral("velmor.session_json"));
}
