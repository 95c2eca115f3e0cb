// The report mail link, the report dialog's steps with a launcher that answers true, false or fails,
// the picture check, and the display-name step.

#include "features/profile/photo_check.h"
#include "features/profile/profile_services.h"
#include "features/profile/report_mail.h"
#include "features/profile/report_user_controller.h"
#include "../ui/shell_support.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <QCoroFuture>
#include <QPromise>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velmor;
using namespace velmor::test;

namespace {

enum class Answer { Opened, NotOpened, Fails };

class FakeLauncher final : public UrlLauncher {
public:
    Answer answer = Answer::Opened;
    QList<QByteArray> links;
    QCoro::Task<bool> launch(QByteArray link) override {
        links << link;
        if (answer == Answer::Fails) throw std::runtime_error("no handler");
        co_return answer == Answer::Opened;
    }
};

const QByteArray kTail =
    "%0A%0AWe%20cannot%20read%20end-to-end%20encrypted%20chats.%20This%20report%20contains%20account%20and%20"
    "conversation%20metadata%20only.%0A";

struct MailCase {
    const char* what;
    QString conversationId, userId, username, reason;
    QByteArray link;
};

}  // namespace

TEST(ReportMail, EncodesAsUriComponents) {
    EXPECT_EQ(encodeUriComponent(QStringLiteral("it's (ok)! ~*-_.")), QByteArray("it's%20(ok)!%20~*-_."));
    EXPECT_EQ(encodeUriComponent(QStringLiteral("a+b/c#d;e,f@g$h%i")), QByteArray("a%2Bb%2Fc%23d%3Be%2Cf%40g%24h%25i"));
    EXPECT_EQ(encodeUriComponent(QStringLiteral("\r\n\t")), QByteArray("%0D%0A%09"));
    EXPECT_EQ(encodeUriComponent(QString::fromUtf8("é€😀")), QByteArray("%C3%A9%E2%82%AC%F0%9F%98%80"));
}

TEST(ReportMail, BuildsTheExactLink) {
    const std::vector<MailCase> cases = {
        {"empty username", "c-1", "u-1", "", "Spam",
         "mailto:support@example.org?subject=Velmor%20report&body=Username%3A%20(none)%0AUser%20id%3A%20u-1%0A"
         "Conversation%20id%3A%20c-1%0AReason%3A%20Spam" + kTail},
        {"spaces-only username", "c-1", "u-1", "   ", " Spam ",
         "mailto:support@example.org?subject=Velmor%20report&body=Username%3A%20(none)%0AUser%20id%3A%20u-1%0A"
         "Conversation%20id%3A%20c-1%0AReason%3A%20Spam" + kTail},
        {"a reason with & = ? and a line break", "c-2", "u-2", "  mallory  ", "  a&b=c?d\nline two  ",
         "mailto:support@example.org?subject=Velmor%20report%20%40mallory&body=Username%3A%20%40mallory%0A"
         "User%20id%3A%20u-2%0AConversation%20id%3A%20c-2%0AReason%3A%20a%26b%3Dc%3Fd%0Aline%20two" + kTail},
        {"text outside ASCII, ids as given", "c 3", "u/3", "jo_doe", QString::fromUtf8("Grüße 👋 спам"),
         "mailto:support@example.org?subject=Velmor%20report%20%40jo_doe&body=Username%3A%20%40jo_doe%0A"
         "User%20id%3A%20u%2F3%0AConversation%20id%3A%20c%203%0AReason%3A%20Gr%C3%BC%C3%9Fe%20%F0%9F%91%8B%20"
         "%D1%81%D0%BF%D0%B0%D0%BC" + kTail},
        {"the marks encodeURIComponent keeps", "c-4", "u-4", "ann", "it's (ok)! ~*_-.",
         "mailto:support@example.org?subject=Velmor%20report%20%40ann&body=Username%3A%20%40ann%0AUser%20id%3A%20u-4%0A"
         "Conversation%20id%3A%20c-4%0AReason%3A%20it's%20(ok)!%20~*_-." + kTail},
        {"a percent sign and a plus", "c-5", "u-5", "ann", "100% + 1",
         "mailto:support@example.org?subject=Velmor%20report%20%40ann&body=Username%3A%20%40ann%0AUser%20id%3A%20u-5%0A"
         "Conversation%20id%3A%20c-5%0AReason%3A%20100%25%20%2B%201" + kTail},
    };
    for (const MailCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ReportMail mail = buildReportMail(QStringLiteral("support@example.org"), c.conversationId, c.userId,
                                                c.username, c.reason);
        EXPECT_EQ(mail.link, c.link);
        // Six lines, each ended by a line feed.
        EXPECT_EQ(mail.body.count(QLatin1Char('\n')), 6 + c.reason.trimmed().count(QLatin1Char('\n')));
        EXPECT_TRUE(mail.body.endsWith(QLatin1Char('\n')));
        EXPECT_FALSE(mail.body.contains(QLatin1Char('\r')));
        // Exactly the two pairs, whatever the reason holds.
        const QList<QByteArray> pairs = mail.link.mid(mail.link.indexOf('?') + 1).split('&');
        ASSERT_EQ(pairs.size(), 2);
        EXPECT_TRUE(pairs[0].startsWith("subject="));
        EXPECT_TRUE(pairs[1].startsWith("body="));
        EXPECT_EQ(QString::fromUtf8(QByteArray::fromPercentEncoding(pairs[1].mid(5))), mail.body);
        // What the desktop launcher hands on is these bytes, not a re-encoded form.
        const QUrl url = QUrl::fromEncoded(mail.link, QUrl::StrictMode);
        ASSERT_TRUE(url.isValid());
        EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
        EXPECT_EQ(url.toEncoded(), mail.link);
    }
}

class ReportDialog : public ::testing::Test {
protected:
    RecordingServices shell;
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();

    std::unique_ptr<ReportUserController> make() {
        ProfileServices s;
        s.shell = &shell;
        s.launcher = launcher;
        s.supportAddress = QStringLiteral("support@example.org");
        auto c = std::make_unique<ReportUserController>(s);
        c->setInputs(QStringLiteral("c-1"), QStringLiteral("u-1"), QStringLiteral("mallory"));
        return c;
    }
};

TEST_F(ReportDialog, ABlankReasonSendsNothing) {
    auto dialog = make();
    dialog->setReason(QStringLiteral("   \n "));
    EXPECT_FALSE(dialog->canSend());
    runTask(dialog->submitNow());
    EXPECT_TRUE(launcher->links.isEmpty());
}

TEST_F(ReportDialog, LauncherAnswers) {
    struct Case {
        Answer answer;
        bool closes;
    };
    for (const Case c : {Case{Answer::Opened, true}, Case{Answer::NotOpened, false}, Case{Answer::Fails, false}}) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        shell.messages.clear();
        launcher->links.clear();
        launcher->answer = c.answer;
        auto dialog = make();
        QSignalSpy closed(dialog.get(), &ReportUserController::closeRequested);
        dialog->setReason(QStringLiteral("  a&b  "));
        runTask(dialog->submitNow());
        ASSERT_EQ(launcher->links.size(), 1);
        EXPECT_EQ(launcher->links[0],
                  buildReportMail(QStringLiteral("support@example.org"), QStringLiteral("c-1"), QStringLiteral("u-1"),
                                  QStringLiteral("mallory"), QStringLiteral("a&b"))
                      .link);
        EXPECT_EQ(closed.size(), c.closes ? 1 : 0);
        if (c.closes) {
            EXPECT_TRUE(shell.messages.isEmpty());
        } else {
            // Stays open, keeps the reason, and can be sent again.
            EXPECT_EQ(shell.messages, QStringList{QStringLiteral("Couldn’t open email. Write support@example.org")});
            EXPECT_EQ(dialog->reason(), QStringLiteral("  a&b  "));
            EXPECT_FALSE(dialog->sending());
            EXPECT_TRUE(dialog->canSend());
        }
        // The shell's string-taking URL opener is never used: the link reaches the launcher as bytes.
        EXPECT_TRUE(shell.opened.isEmpty());
    }
}

TEST_F(ReportDialog, AReasonIsCutAt500) {
    auto dialog = make();
    dialog->setReason(QString(501, QLatin1Char('x')));
    EXPECT_EQ(dialog->reason().size(), 500);
}

TEST(PictureCheck, ByTheBytes) {
    const QByteArray png = QByteArrayLiteral("\x89PNG\r\n\x1a\n") + QByteArray(16, '\0');
    const QByteArray jpeg = QByteArrayLiteral("\xFF\xD8\xFF\xE0") + QByteArray(16, '\0');
    const QByteArray webp = QByteArrayLiteral("RIFF\x10\0\0\0WEBPVP8 ") + QByteArray(16, '\0');
    const QByteArray gif = QByteArrayLiteral("GIF89a") + QByteArray(16, '\0');
    const QByteArray bmp = QByteArrayLiteral("BM") + QByteArray(16, '\0');
    const QByteArray riffWave = QByteArrayLiteral("RIFF\x10\0\0\0WAVEfmt ") + QByteArray(16, '\0');
    struct Case {
        const char* what;
        QByteArray bytes;
        QString type;
        QString problem;
    };
    const QString formats = QStringLiteral("Use JPEG, PNG, or WebP");
    const std::vector<Case> cases = {
        {"png", png, "image/png", ""},
        {"jpeg", jpeg, "image/jpeg", ""},
        {"webp", webp, "image/webp", ""},
        {"gif", gif, "", formats},
        {"bmp", bmp, "", formats},
        {"a RIFF that is not WebP", riffWave, "", formats},
        {"text", QByteArray("hello"), "", formats},
        {"empty", QByteArray(), "", "could not read image"},
        {"exactly 2 MB", png + QByteArray(kMaxPictureBytes - png.size(), '\0'), "image/png", ""},
        {"one byte over", png + QByteArray(kMaxPictureBytes - png.size() + 1, '\0'), "", "Picture must be under 2 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PictureCheck check = checkPicture(c.bytes);
        EXPECT_EQ(check.contentType, c.type);
        EXPECT_EQ(check.problem, c.problem);
    }
}

TEST(DisplayNameStep, SendsAndSays) {
    RecordingServices shell;
    QStringList sent;
    bool fail = false;
    ProfileServices s;
    s.shell = &shell;
    s.updateDisplayName = [&](QString name) -> QCoro::Task<void> {
        sent << name;
        if (fail) throw ArgumentError("Display names are 1 to 64 characters");
        co_return;
    };
    {
        DisplayNameController step(s);
        runTask(step.saveNow(QStringLiteral("Jo Doe")));
        runTask(step.saveNow(QStringLiteral("Jo Doe")));  // the same text is sent again
        runTask(step.saveNow(QStringLiteral("   ")));
        fail = true;
        runTask(step.saveNow(QStringLiteral("x")));
    }
    EXPECT_EQ(sent, (QStringList{"Jo Doe", "Jo Doe", "x"}));
    ASSERT_EQ(shell.messages.size(), 3);
    EXPECT_EQ(shell.messages[0], QStringLiteral("Display name updated"));
    EXPECT_EQ(shell.messages[1], QStringLiteral("Display name updated"));
    EXPECT_NE(shell.messages[2], QStringLiteral("Display name updated"));
}

TEST(DisplayNameStep, NothingAfterTheViewWent) {
    RecordingServices shell;
    QPromise<void> gate;
    gate.start();
    ProfileServices s;
    s.shell = &shell;
    QFuture<void> held = gate.future();
    s.updateDisplayName = [held](QString) -> QCoro::Task<void> { co_await held; };
    auto step = std::make_unique<DisplayNameController>(s);
    step->save(QStringLiteral("Jo"));
    step.reset();
    gate.finish();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(shell.messages.isEmpty());
}
