// Renders the conversation screen with its sticker sheet, the message menu (sheet and pop-up) and
// select mode in both themes at 1280 × 720 and 800 × 720 into PNG files, for a person to look at.
// Usage: velmor_conversation_screenshots <output folder> [name] (run it under Xvfb or another display).
#include "../ui/screenshot_support.h"
#include "data/local/app_database.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "conversations/sticker_catalog.h"
#include "features/common/screen_scope.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/test/support.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <cstdio>

using namespace velmor;

namespace {

void seed(ProviderScope& scope) {
    AppDatabase& db = scope.database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    LocalConversationsCompanion c;
    c.id = QStringLiteral("c-1");
    c.type = QStringLiteral("dm");
    c.peerUserId = QStringLiteral("u-ann");
    c.peerUsername = QStringLiteral("ann_lee");
    c.title = QStringLiteral("Ann Lee");
    c.transportHint = QStringLiteral("cloud");
    c.updatedAt = QDateTime::fromSecsSinceEpoch(now, Qt::UTC);
    test::runTask(db.localConversations.insert(std::move(c)));
    struct Line {
        const char* id;
        qint64 ago;
        bool outgoing;
        QByteArray payload;
    };
    const Line lines[] = {
        {"t-1", 900, false, "Are you coming to the climbing trip on Sunday?"},
        {"t-2", 880, false, "We leave from the station at eight."},
        {"t-3", 600, true,
         DisappearingPayload::encodeText(QStringLiteral("Yes! I’ll bring the spare rope."), std::nullopt,
                                         MessageQuote{QStringLiteral("t-1"), QStringLiteral("Are you coming to the climbing trip on Sunday?"), false})},
        {"t-4", 300, false, StickerPayload{QStringLiteral("velmor"), QStringLiteral("party")}.encode()},
        {"t-5", 60, true, "Booked the tickets, sending them over now"},
        {"t-6", 50, true, StickerPayload{QStringLiteral("plus"), QStringLiteral("rocket")}.encode()},
    };
    for (const Line& l : lines) {
        auto row = LocalMessagesCompanion::insert(QString::fromLatin1(l.id), QStringLiteral("c-1"), QStringLiteral("d"),
                                                  l.payload, QDateTime::fromSecsSinceEpoch(now - l.ago, Qt::UTC));
        row.isOutgoing = l.outgoing;
        test::runTask(db.localMessages.insert(std::move(row)));
    }
    test::runTask(scope.conversationPrefs().markRead(QStringLiteral("c-1"), QStringLiteral("t-2")));
}

enum class Extra { None, Stickers, MenuSheet, MenuPopup, Select, Edit, ConfirmUnsend };

QString only;  // one picture's name, or all

bool render(const QString& folder, const QString& name, Extra extra, bool dark, QSize size) {
    if (!only.isEmpty() && name != only) return true;
    test::LocalProviders providers(QStringLiteral("https://127.0.0.1:9"));
    seed(*providers);
    test::QuietShell shell(dark);
    {
        QQuickView view;
        provideScreenScope(view.engine(), providers.scope.get());
        view.resize(size);
        if (!test::startShell(view, *shell.scope, QStringLiteral("/chats/c-1"), name)) return false;
        view.show();
        test::settle(900);
        QQuickItem* page = test::findItem(view.rootObject(), QStringLiteral("conversationPage"));
        if (!page) {
            std::fprintf(stderr, "%s: no conversation page\n", qPrintable(name));
            return false;
        }
        QObject* menus = page->property("messageMenu").value<QObject*>();
        QObject* actions = page->property("actions").value<QObject*>();
        if (extra == Extra::Stickers) {
            QObject* composer = test::findItem(page, QStringLiteral("composer"));
            QObject* sheet = composer ? composer->property("stickerSheet").value<QObject*>() : nullptr;
            if (sheet) QMetaObject::invokeMethod(sheet, "open");
        } else if (extra == Extra::MenuSheet && menus) {
            QMetaObject::invokeMethod(menus, "openFor", Q_ARG(QVariant, QStringLiteral("t-5")), Q_ARG(QVariant, QVariant()),
                                      Q_ARG(QVariant, 0), Q_ARG(QVariant, 0));
        } else if (extra == Extra::MenuPopup && menus) {
            QQuickItem* bubble = test::findItem(page, QStringLiteral("bubble_t-5"));
            QQuickItem* row = bubble ? test::findItem(bubble, QStringLiteral("bubbleRow")) : nullptr;
            QMetaObject::invokeMethod(menus, "openFor", Q_ARG(QVariant, QStringLiteral("t-5")),
                                      Q_ARG(QVariant, QVariant::fromValue<QObject*>(row)),
                                      Q_ARG(QVariant, row ? row->width() - 260 : 0), Q_ARG(QVariant, 10));
        } else if (extra == Extra::Select && actions) {
            QMetaObject::invokeMethod(actions, "choose", Q_ARG(QString, QStringLiteral("t-5")), Q_ARG(QString, QStringLiteral("select")));
            QMetaObject::invokeMethod(actions, "toggleSelected", Q_ARG(QString, QStringLiteral("t-6")));
        } else if (extra == Extra::Edit && actions) {
            QMetaObject::invokeMethod(actions, "choose", Q_ARG(QString, QStringLiteral("t-5")), Q_ARG(QString, QStringLiteral("edit")));
        } else if (extra == Extra::ConfirmUnsend && actions) {
            QMetaObject::invokeMethod(actions, "choose", Q_ARG(QString, QStringLiteral("t-5")), Q_ARG(QString, QStringLiteral("select")));
            QMetaObject::invokeMethod(actions, "toggleSelected", Q_ARG(QString, QStringLiteral("t-6")));
            const QVariant ids = QStringList{QStringLiteral("t-5"), QStringLiteral("t-6")};
            if (menus) QMetaObject::invokeMethod(menus, "confirmUnsend", Q_ARG(QVariant, ids));
        }
        test::settle(extra == Extra::None ? 100 : 600);
        return test::saveShot(view, folder, name, dark, size);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("VELMOR_UI_TEST", "true");
    QGuiApplication app(argc, argv);
    const QString folder = test::outputFolder(argc, argv, " [name]");
    if (folder.isEmpty()) return 2;
    if (argc > 2) only = QString::fromLocal8Bit(argv[2]);
    const bool ok = test::eachShot<Extra>({{QStringLiteral("conversation"), Extra::None},
                                           {QStringLiteral("conversation-stickers"), Extra::Stickers},
                                           {QStringLiteral("conversation-menu"), Extra::MenuSheet},
                                           {QStringLiteral("conversation-menu-popup"), Extra::MenuPopup},
                                           {QStringLiteral("conversation-select"), Extra::Select},
                                           {QStringLiteral("conversation-edit"), Extra::Edit},
                                           {QStringLiteral("conversation-unsend"), Extra::ConfirmUnsend}},
                                          [&](const QString& name, Extra extra, bool dark, QSize size) {
                                              return render(folder, name, extra, dark, size);
                                          });
    return ok ? 0 : 1;
}
