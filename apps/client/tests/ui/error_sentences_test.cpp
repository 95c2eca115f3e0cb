#include "app_entry.h"
#include "network/api_exception.h"
#include "common/error_sentences.h"
#include "velmor/domain/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmor {
namespace {

struct ApiCase {
    int status;
    QString code;
    QString message;
    QString sentence;
};

TEST(FriendlyError, ServiceFailures) {
    const QString tooQuick = QStringLiteral("You\u2019re sending too quickly. Try again in a moment.");
    const QString oauth = QStringLiteral("Sign in with Apple or Google isn\u2019t available yet.");
    const QString wrong = QStringLiteral("Something went wrong. Try again.");
    const std::vector<ApiCase> cases = {
        {429, QStringLiteral("http_error"), QString(), tooQuick},
        {429, QStringLiteral("http_error"), QStringLiteral("  slow down  "), QStringLiteral("slow down")},
        {400, QStringLiteral("rate_limit"), QStringLiteral("   "), tooQuick},
        {403, QStringLiteral("oauth_not_enabled"), QStringLiteral("disabled by admin"), oauth},
        {400, QStringLiteral("oauth_verifier_missing"), QString(), oauth},
        {401, QStringLiteral("invalid_token"), QStringLiteral("token expired"),
         QStringLiteral("That sign-in expired. Try Apple or Google again.")},
        {400, QStringLiteral("confirmation_required"), QString(),
         QStringLiteral("Type your username exactly to delete the account.")},
        {400, QStringLiteral("confirmation_mismatch"), QStringLiteral("Username does not match"),
         QStringLiteral("Username does not match")},
        {400, QStringLiteral("sms_unavailable"), QStringLiteral("no sms"),
         QStringLiteral("Phone sign-in isn\u2019t available yet. Use email.")},
        {502, QStringLiteral("email_failed"), QString(), QStringLiteral("Couldn\u2019t send the code. Try again in a moment.")},
        {502, QStringLiteral("sms_failed"), QStringLiteral("carrier down"), QStringLiteral("carrier down")},
        {500, QStringLiteral("http_error"), QString(), wrong},
        {0, QStringLiteral("http_error"), QStringLiteral("Network unreachable"), QStringLiteral("Network unreachable")},
        // Service messages are returned whole, however long.
        {409, QStringLiteral("conflict"), QString(300, QLatin1Char('m')), QString(300, QLatin1Char('m'))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(friendlyError(std::make_exception_ptr(ApiException(c.status, c.code, c.message))), c.sentence)
            << c.status << " " << c.code.toStdString();
    }
}

TEST(FriendlyError, OtherFailuresByTheirText) {
    struct Case {
        QString text;
        QString sentence;
    };
    const QString wrong = QStringLiteral("Something went wrong. Try again.");
    const std::vector<Case> cases = {
        {QStringLiteral("Bad state: not signed in"), QStringLiteral("not signed in")},
        {QStringLiteral("  messaging not ready  "), QStringLiteral("messaging not ready")},
        {QStringLiteral("Exception: Bad state: boom"), QStringLiteral("boom")},
        // An earlier kind word is not tried again after a later one.
        {QStringLiteral("Bad state: Exception: boom"), QStringLiteral("Exception: boom")},
        {QStringLiteral("Exception: StateError: Bad state: ArgumentError: UnsupportedError: ApiException: x"),
         QStringLiteral("x")},
        {QStringLiteral("Exception: "), QStringLiteral("Exception:")},  // trimmed first, so no kind word matches
        {QString(), wrong},
        {QString(180, QLatin1Char('a')), QString(180, QLatin1Char('a'))},
        {QString(181, QLatin1Char('a')), wrong},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(friendlyError(std::make_exception_ptr(StateError(c.text))), c.sentence) << c.text.toStdString();
        EXPECT_EQ(friendlySentenceFromText(c.text), c.sentence);
    }
    EXPECT_EQ(friendlyError(std::make_exception_ptr(std::runtime_error("disk full"))), QStringLiteral("disk full"));
    EXPECT_EQ(friendlyError(std::make_exception_ptr(42)), wrong);
    EXPECT_EQ(friendlyError(std::exception_ptr()), wrong);
}

TEST(IsUserCancellation, Table) {
    struct Case {
        std::exception_ptr error;
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(PlatformChannelError(QStringLiteral("USER_ABORTED"), QString())), true},
        {std::make_exception_ptr(PlatformChannelError(QStringLiteral("picker"), QStringLiteral("The Picker Closed"))), true},
        {std::make_exception_ptr(PlatformChannelError(QStringLiteral("user_canceled"), QString())), true},
        {std::make_exception_ptr(PlatformChannelError(QStringLiteral("ble_start"), QStringLiteral("adapter off"))), false},
        {std::make_exception_ptr(StateError(QStringLiteral("UserCanceled"))), true},
        {std::make_exception_ptr(StateError(QStringLiteral("the request was cancelled"))), true},
        {std::make_exception_ptr(StateError(QStringLiteral("not signed in"))), false},
        {std::make_exception_ptr(ApiException(0, QStringLiteral("http_error"), QStringLiteral("Operation aborted"))), true},
        {std::make_exception_ptr(std::runtime_error("timeout")), false},
        {std::make_exception_ptr(7), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(isUserCancellation(cases[i].error), cases[i].cancelled) << i;
}

TEST(ChannelReplies, ErrorRepliesBecomePlatformErrors) {
    EXPECT_EQ(channel::decodeReply(channel::encodeSuccess(QCborValue(3))).toInteger(), 3);
    try {
        channel::decodeReply(channel::encodeError(QStringLiteral("bad_args"), QStringLiteral("missing data")));
        FAIL();
    } catch (const PlatformChannelError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("bad_args"));
        EXPECT_EQ(e.message(), QStringLiteral("missing data"));
    }
    EXPECT_THROW(channel::decodeReply(QByteArray("\xff\x00", 2)), PlatformChannelError);
    EXPECT_THROW(channel::decodeCall(QCborValue(1).toCbor()), PlatformChannelError);
    const auto call = channel::decodeCall(channel::encodeCall(QStringLiteral("send"), QCborValue(QStringLiteral("b64"))));
    EXPECT_EQ(call.method, QStringLiteral("send"));
    EXPECT_EQ(call.arguments.toString(), QStringLiteral("b64"));
}

}  // namespace
}  // namespace velmor
