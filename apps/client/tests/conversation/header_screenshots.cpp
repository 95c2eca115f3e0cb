// Renders the conversation header (someone typing), the disappearing strip, the disappearing sheet
// and the safety-number sheet in both themes at 1280 × 720 and 800 × 720, over the local service with
// two people who exchanged a message. Usage: velmor_conversation_header_screenshots <output folder>
// (under Xvfb). With --check it renders the safety sheet once and fails unless zbarimg reads
// "velmor:safety:<digits>" from the picture, the digits being the ones the sheet shows.
#include "data/local/app_database.h"
#include "conversations/conversation_prefs.h"
#include "features/chats/typing_signals.h"
#include "features/common/screen_scope.h"
#include "features/conversation/conversation_header_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "screenshot_support.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace velmor;

namespace {

enum class Shot { typing, strip, disappearSheet, safetySheet };

ConversationHeaderController* findHeader(QQuickItem* item) {
    if (!item) return nullptr;
    if (auto* found = item->findChild<ConversationHeaderController*>()) return found;
    for (QQuickItem* child : item->childItems())
        if (auto* found = findHeader(child)) return found;
    return nullptr;
}

QString zbarRead(const QString& file) {
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty()) return QStringLiteral("<zbarimg (zbar-tools) is not installed>");
    QProcess p;
    p.start(zbar, {QStringLiteral("-q"), QStringLiteral("--raw"), file});
    if (!p.waitForFinished(20000)) return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Returns false when the shot could not be made (or, with `check`, when its QR did not read back).
bool render(const QString& folder, Shot shot, bool dark, QSize size, test::SignedInDevice& ana,
            test::SignedInDevice& ben, const QString& dm, bool check) {
    test::QuietShell shell(dark);
    test::runTask(ana.scope->conversationPrefs().setDisappearAfter(dm, shot == Shot::typing ? 0 : 86400));

    QQuickView view;
    provideScreenScope(view.engine(), ana.scope.get());
    view.resize(size);
    if (!test::startShell(view, *shell.scope, QStringLiteral("/chats/") + dm)) return false;
    view.show();
    test::settle(700);
    ConversationHeaderController* header = findHeader(view.rootObject());
    if (!header) {
        std::fprintf(stderr, "no conversation header\n");
        return false;
    }
    const char* name = "";
    switch (shot) {
        case Shot::typing:
            name = "conversation-header-typing";
            notifyTyping(*ben.scope, dm);
            test::spinUntil([&] { return header->subtitleIsTyping(); });
            test::settle(300);
            break;
        case Shot::strip:
            name = "conversation-header-strip";
            break;
        case Shot::disappearSheet:
            name = "conversation-disappear-sheet";
            // The More menu's timer entry, as a tap on it runs it.
            if (QQuickItem* bar = test::findItem(view.rootObject(), QStringLiteral("conversationTopBar")))
                QMetaObject::invokeMethod(bar, "choose", Q_ARG(QVariant, QVariant(QStringLiteral("disappear"))));
            test::settle(600);
            break;
        case Shot::safetySheet:
            name = "conversation-safety-sheet";
            header->showSafetyNumber();
            test::spinUntil([&] { return header->safetyState() != ConversationHeaderController::SafetyState::Running; });
            test::settle(600);
            break;
    }
    const QImage image = view.grabWindow();
    const QString file = test::shotFile(folder, QString::fromLatin1(name), dark, size);
    bool ok = test::saveShot(image, file);
    if (ok && check && shot == Shot::safetySheet) {
        QString digits = header->safetyDigits();
        digits.remove(QRegularExpression(QStringLiteral("\\s")));
        const QString expected = QStringLiteral("velmor:safety:") + digits;
        const QString read = zbarRead(file);
        if (digits.size() != 60 || read != expected) {
            std::fprintf(stderr, "the QR code reads \"%s\", not \"%s\"\n", qPrintable(read), qPrintable(expected));
            ok = false;
        } else {
            std::printf("zbarimg: %s\n", qPrintable(read));
        }
    }
    header->closeSafetyNumber();
    view.setSource({});
    test::settle(100);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString folder = test::outputFolder(argc, argv, " [--check]");
    if (folder.isEmpty()) return 2;
    const bool check = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("--check");
    test::ServiceRun run;
    bool ok = true;
    {
        test::SignedInDevice ana(run.service, run.work.filePath(QStringLiteral("ana")));
        test::SignedInDevice ben(run.service, run.work.filePath(QStringLiteral("ben")));
        test::signUp(*ana.scope, QStringLiteral("Ana Lima"), QStringLiteral("ana_") + run.tag);
        test::signUp(*ben.scope, QStringLiteral("Ben Okafor"), QStringLiteral("ben_") + run.tag);
        test::spinUntil([&] { return ana.scope->messaging().connected() && ben.scope->messaging().connected(); }, std::chrono::seconds(15));
        const QString dm = test::runTask(ben.scope->messaging().startDm(ana.scope->currentSession()->username));
        test::runTask(ben.scope->messaging().sendText(dm, QStringLiteral("Are we still on for Sunday?")));
        test::spinUntil([&] {
            return !test::runTask(ana.scope->database().localMessages.select(
                                      SqlSelect().where(LocalMessagesTable::conversationId.eq(dm))))
                        .empty();
        }, std::chrono::seconds(15));
        test::runTask(ana.scope->messaging().sendText(dm, QStringLiteral("Yes — 9 at the station.")));
        if (check) {
            ok = render(folder, Shot::safetySheet, false, QSize(1280, 720), ana, ben, dm, true);
        } else {
            ok = test::eachLook([&](bool dark, QSize size) {
                bool all = true;
                for (Shot shot : {Shot::typing, Shot::strip, Shot::disappearSheet, Shot::safetySheet})
                    all = render(folder, shot, dark, size, ana, ben, dm, false) && all;
                return all;
            });
        }
    }
    return ok ? 0 : 1;
}
