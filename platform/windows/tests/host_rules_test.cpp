// Portable: builds on Linux as well as on Windows.
#include "velmor/platform/host_steps.h"

#include <gtest/gtest.h>

namespace velmor::platform {
namespace {

struct Conversion {
    const char* name;
    std::u16string utf16;
    std::optional<std::string> utf8;
};

TEST(Utf8FromUtf16, ConvertsValidTextAndRefusesUnpairedSurrogates) {
    const Conversion cases[] = {
        {"empty", u"", std::string()},
        {"ascii", u"--profile=alice", std::string("--profile=alice")},
        {"two and three bytes", u"\u00e9\u20ac", std::string("\xc3\xa9\xe2\x82\xac")},
        {"surrogate pair", u"\U0001F600", std::string("\xf0\x9f\x98\x80")},
        {"highest code point", u"\U0010FFFF", std::string("\xf4\x8f\xbf\xbf")},
        {"lone high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, std::nullopt},
        {"high surrogate at the end", std::u16string{u'a', char16_t(0xDBFF)}, std::nullopt},
        {"lone low surrogate", std::u16string{char16_t(0xDC00), u'a'}, std::nullopt},
        {"pair in reverse order", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, std::nullopt},
        {"two high surrogates", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8) << c.name;
    }
}

TEST(EntryArguments, FailedConversionGivesTheEmptyTextAndKeepsTheOrder) {
    const std::vector<std::u16string> arguments{
        u"first", std::u16string{u'x', char16_t(0xD800)}, u"", u"\u00fcber", u"last"};
    EXPECT_EQ(entryArgumentsFromUtf16(arguments),
              (std::vector<std::string>{"first", "", "", "\xc3\xbc" "ber", "last"}));
}

TEST(EntryArguments, ConvertsAtMostTheFirst32767Units) {
    EXPECT_EQ(entryArgumentFromUtf16(std::u16string(kMaxArgumentUnits, u'a')), std::string(kMaxArgumentUnits, 'a'));
    EXPECT_EQ(entryArgumentFromUtf16(std::u16string(kMaxArgumentUnits + 5, u'a')), std::string(kMaxArgumentUnits, 'a'));
    // A pair cut by the bound leaves an unpaired surrogate, so the argument fails as a whole.
    std::u16string cut(kMaxArgumentUnits - 1, u'a');
    cut += u"\U0001F600";
    EXPECT_EQ(entryArgumentFromUtf16(cut), "");
}

TEST(WindowTitle, FollowsTheProfileValueThatFitsTheBuffer) {
    struct Case {
        const char* name;
        std::u16string profile;
        std::u16string title;
    };
    const Case cases[] = {
        {"unset or empty", u"", u"Velmor"},
        {"a name", u"alice", u"Velmor (alice)"},
        {"spaces kept", u" bob ", u"Velmor ( bob )"},
        {"one unit", u"x", u"Velmor (x)"},
        {"127 units", std::u16string(127, u'p'), u"Velmor (" + std::u16string(127, u'p') + u")"},
        {"128 units", std::u16string(128, u'p'), u"Velmor"},
        {"much longer", std::u16string(4000, u'p'), u"Velmor"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(windowTitleForProfile(c.profile) == c.title) << c.name;
    }
}

TEST(TitleBarTheme, DarkOnlyForTheValueZero) {
    EXPECT_EQ(darkTitleBarFor(0u), std::optional<bool>(true));
    EXPECT_EQ(darkTitleBarFor(1u), std::optional<bool>(false));
    EXPECT_EQ(darkTitleBarFor(2u), std::optional<bool>(false));
    EXPECT_EQ(darkTitleBarFor(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmor::platform
