#include "velmor/domain/username.h"

#include <gtest/gtest.h>

using velmor::VelmorUsername;

TEST(VelmorUsername, NormalizeAndValidity) {
    struct Case {
        const char* input;
        const char* normalized;
        bool valid;
    };
    const Case cases[] = {
        {"  @Bob  ", "bob", true},
        {"@ bob", "bob", true},
        {"@@bob", "@bob", false},
        {"@Alice_01", "alice_01", true},
        {"ab", "ab", false},
        {"abc", "abc", true},
        {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345", true},   // 32
        {"abcdefghijklmnopqrstuvwxyz0123456", "abcdefghijklmnopqrstuvwxyz0123456", false}, // 33
        {"bob-smith", "bob-smith", false},
        {"bob.smith", "bob.smith", false},
        {"", "", false},
        {"bob\nx", "bob\nx", false},
    };
    for (const auto& c : cases) {
        const QString in = QString::fromUtf8(c.input);
        EXPECT_EQ(VelmorUsername::normalize(in), QString::fromUtf8(c.normalized)) << c.input;
        EXPECT_EQ(VelmorUsername::isValid(in), c.valid) << c.input;
    }
}

TEST(VelmorUsername, PatternIsAnchoredAndCaseSensitive) {
    EXPECT_FALSE(VelmorUsername::pattern().match(QStringLiteral("Bob")).hasMatch());
    EXPECT_FALSE(VelmorUsername::pattern().match(QStringLiteral("bob\nbob")).hasMatch());
    EXPECT_TRUE(VelmorUsername::pattern().match(QStringLiteral("b_b")).hasMatch());
}
