// The text prompt's rules: what its answer is, how many lines its field has, what Enter does.
#include "ui/text_prompt.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(TextPrompt, TrimsWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("  Ann  "), QStringLiteral("Ann")},
        {QStringLiteral("\t\nAnn Lee\r\n"), QStringLiteral("Ann Lee")},
        {QStringLiteral("line one\n\nline two"), QStringLiteral("line one\n\nline two")},
        {QString::fromUtf16(u"\u00A0\u3000\u2003Ann\u202F\u205F"), QStringLiteral("Ann")},
        {QString::fromUtf16(u"\uFEFFAnn\uFEFF"), QStringLiteral("Ann")},
        {QString::fromUtf16(u"\u2028Ann\u2029\u0085"), QStringLiteral("Ann")},
        // A zero-width space is no white space: it stays.
        {QString::fromUtf16(u"\u200BAnn"), QString::fromUtf16(u"\u200BAnn")},
        {QStringLiteral("   "), QString()},
        {QString(), QString()},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimPromptText(in), out) << in.toStdString();
}

TEST(TextPrompt, ConfirmAnswersTheTrimmedTextOnce) {
    TextPromptController prompt;
    QSignalSpy finished(&prompt, &TextPromptController::finished);
    prompt.confirm(QStringLiteral("  new name \n"));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.at(0).at(0).toString(), QStringLiteral("new name"));
    EXPECT_EQ(prompt.result(), std::optional<QString>(QStringLiteral("new name")));
    // Closing the dialog afterwards does not answer again.
    prompt.dismiss();
    prompt.confirm(QStringLiteral("other"));
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(prompt.result(), std::optional<QString>(QStringLiteral("new name")));
}

TEST(TextPrompt, AnEmptyConfirmationIsAnAnswerAndCancellingIsNone) {
    TextPromptController empty;
    empty.confirm(QStringLiteral("   "));
    ASSERT_TRUE(empty.result().has_value());
    EXPECT_TRUE(empty.result()->isEmpty());
    EXPECT_FALSE(empty.resultValue().isNull());

    TextPromptController cancelled;
    QSignalSpy finished(&cancelled, &TextPromptController::finished);
    cancelled.dismiss();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished.at(0).at(0).isNull());
    EXPECT_FALSE(cancelled.result().has_value());
    cancelled.confirm(QStringLiteral("late"));
    EXPECT_FALSE(cancelled.result().has_value());
}

TEST(TextPrompt, LinesAndEnterFollowMaxLinesAndObscure) {
    struct Case {
        int maxLines;
        bool obscure;
        int lines;
        bool multiLine;
        bool submitsOnEnter;
    };
    const Case cases[] = {
        {1, false, 1, false, true},  {3, false, 3, true, false}, {6, false, 6, true, false},
        {1, true, 1, false, true},   {3, true, 1, false, false}, {0, false, 1, false, false},
    };
    for (const Case& c : cases) {
        TextPromptController prompt;
        prompt.setMaxLines(c.maxLines);
        prompt.setObscure(c.obscure);
        SCOPED_TRACE(testing::Message() << "maxLines " << c.maxLines << " obscure " << c.obscure);
        EXPECT_EQ(prompt.lines(), c.lines);
        EXPECT_EQ(prompt.multiLine(), c.multiLine);
        EXPECT_EQ(prompt.submitsOnEnter(), c.submitsOnEnter);
    }
}

}  // namespace
}  // namespace velmor
