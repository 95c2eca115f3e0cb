// Renders the main places of the shell in both themes at 1280 × 720 and 800 × 720 into PNG files,
// for a person to look at. Usage: velmor_shell_screenshots <output folder> <gallery qml>
// (run it under Xvfb or another display).
#include "velmor/test/memory_secret_store.h"
#include "screenshot_support.h"
#include "data/local/app_database.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "features/common/screen_scope.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/test/support.h"

#include <QBuffer>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace velmor;

namespace {

// A picture for the gallery's avatars: a warm gradient with a light disc above the centre.
QCoro::Task<std::optional<QByteArray>> galleryPicture(QString key) {
    // Both avatar sources set up in render answer through this function, so a key other than
    // gallery-photo, whichever source asks, ends with no picture.
    if (key != QLatin1String("gallery-photo")) co_return std::nullopt;
    QImage image(240, 320, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 240, 320);
    gradient.setColorAt(0, QColor(0xE0, 0x8A, 0x5C));
    gradient.setColorAt(1, QColor(0x5C, 0x3A, 0x7A));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(0xF6, 0xE7, 0xD8));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(120, 120), 56, 64);
    // The second disc is centred at y = 330, below the 320 px image, so only its top from y = 330
    // - 110 = 220 downwards shows, as shoulders under the head disc that spans y = 56 to 184.
    painter.drawEllipse(QPointF(120, 330), 110, 110);
    // Painting ends here because the painter would otherwise stay active on the image until the
    // coroutine's scope closes, after save has read the pixels.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    co_return bytes;
}

// A few chats of every kind for the chat list's pictures.
void seedChats(ProviderScope& scope) {
    AppDatabase& db = scope.database();
    // One clock reading serves both transactions below, so the ages of chats and messages are
    // measured from the same moment.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Chat {
        const char* id;
        const char* type;
        const char* title;
        const char* peer;
        qint64 ago;
        const char* last;
        bool outgoing;
    };
    // A direct chat has a peer and no title, a group or channel a title and no peer. The ago field
    // is an age in seconds, so 3 * 86400 is three days. The null last of c-5 gives a chat without
    // a message.
    const Chat chats[] = {
        {"c-1", "dm", nullptr, "maya_lindqvist", 60, "See you at the station at eight?", false},
        {"c-2", "group", "Climbing on Sunday", nullptr, 3600, "I’ll bring the spare rope", false},
        {"c-3", "channel", "Neighbourhood news", nullptr, 86400, "The market moves to the square this week.", false},
        {"c-4", "dm", nullptr, "tomas_okafor", 3 * 86400, "Thanks, got it!", true},
        {"c-5", "dm", nullptr, "ines_b", 9 * 86400, nullptr, false},
    };
    // The closure refers to locals by reference, so the transaction has to finish before this
    // function returns; runTask below sees to that.
    std::function<void(Transaction&)> fill = [&](Transaction& tx) {
        for (const Chat& c : chats) {
            LocalConversationsCompanion row;
            row.id = QString::fromLatin1(c.id);
            row.type = QString::fromLatin1(c.type);
            if (c.title) row.title = QString::fromUtf8(c.title);
            if (c.peer) {
                row.peerUsername = QString::fromLatin1(c.peer);
                row.peerUserId = QStringLiteral("u-") + QString::fromLatin1(c.peer);
            }
            row.transportHint = QString::fromLatin1(c.id) == QLatin1String("c-4") ? QStringLiteral("both") : QStringLiteral("cloud");
            // The chat row and its message get the same time, so the chat's date agrees with its
            // last message.
            row.updatedAt = QDateTime::fromSecsSinceEpoch(now - c.ago, Qt::UTC);
            db.localConversations.insert(tx, row);
            if (!c.last) continue;
            db.localMessages.insert(tx, LocalMessagesCompanion::insert(
                                            QStringLiteral("m-") + QString::fromLatin1(c.id), QString::fromLatin1(c.id),
                                            QStringLiteral("d"), QByteArray(c.last),
                                            QDateTime::fromSecsSinceEpoch(now - c.ago, Qt::UTC)));
            // The insert helper's arguments carry no direction, so an outgoing message is marked
            // by a second write to the row just inserted; here that is only m-c-4.
            if (c.outgoing) {
                LocalMessagesCompanion own;
                own.isOutgoing = true;
                db.localMessages.update(tx, LocalMessagesTable::id.eq(QStringLiteral("m-") + QString::fromLatin1(c.id)), own);
            }
        }
    };
    // The chats are written first because the second transaction and the read marks refer to c-1
    // and the other chats by id.
    test::runTask(db.transaction(fill));
    // A conversation with runs, a reply, a day change and a message still waiting for the service.
    struct Line {
        const char* id;
        qint64 ago;
        bool outgoing;
        QByteArray payload;
        bool pending;
    };
    // The first three lines are just over 24 hours old and the other four at most 15 minutes. They
    // join m-c-1, already in c-1 and as old as t-7. Only t-5 has an encoded payload, because it
    // carries a quote of t-4; the others are plain text bytes.
    const Line lines[] = {
        {"t-1", 86400 + 600, false, "Are you coming to the climbing trip on Sunday?", false},
        {"t-2", 86400 + 560, false, "We leave from the station.", false},
        {"t-3", 86400 + 300, true, "Yes! I’ll bring the spare rope.", false},
        {"t-4", 900, false, "Great. Meet at eight?", false},
        {"t-5", 700, true,
         DisappearingPayload::encodeText(QStringLiteral("Eight works. Shall I book the tickets?"), std::nullopt,
                                         MessageQuote{QStringLiteral("t-4"), QStringLiteral("Great. Meet at eight?"), false}),
         false},
        {"t-6", 120, false, "Please do 🙏", false},
        {"t-7", 60, true, "Booked, sending them over now", true},
    };
    std::function<void(Transaction&)> thread = [&](Transaction& tx) {
        for (const Line& l : lines) {
            auto row = LocalMessagesCompanion::insert(QString::fromLatin1(l.id), QStringLiteral("c-1"), QStringLiteral("d"),
                                                      l.payload, QDateTime::fromSecsSinceEpoch(now - l.ago, Qt::UTC));
            row.isOutgoing = l.outgoing;
            row.pendingCloudUpload = l.pending;
            db.localMessages.insert(tx, row);
        }
    };
    test::runTask(db.transaction(thread));
    // These run after the transactions, so the messages they name exist. The mark in c-1 is set at
    // t-4 although the incoming t-6 is newer, while c-3 is marked at its only message.
    test::runTask(scope.conversationPrefs().markRead(QStringLiteral("c-1"), QStringLiteral("t-4")));
    test::runTask(scope.conversationPrefs().togglePin(QStringLiteral("c-2")));
    test::runTask(scope.conversationPrefs().markRead(QStringLiteral("c-3"), QStringLiteral("m-c-3")));
}

struct Shot {
    // Goes into the PNG's file name, and also decides in render whether the database is seeded.
    QString name;
    // The route the shell starts at; gallery pages leave it empty because render then loads the
    // gallery file instead.
    QString location;
    bool signedIn;
    bool splash;  // first run: the splash playing
    // The share of the 3400 ms splash to let pass before the picture is taken; read only when
    // splash is set.
    qreal splashProgress = 0;
    int galleryPage = 0;
};

// Draws one picture from a fresh store, session, database and view, so nothing carries over
// between shots. An empty gallery path means the shell is started at shot.location; otherwise that
// QML file is shown at shot.galleryPage.
bool render(const QString& folder, const Shot& shot, bool dark, QSize size, const QString& gallery) {
    test::MemorySecretStore store;
    // The key is the default welcome key of shellOptions. A splash shot leaves the store empty, so
    // the shell takes it for a first run.
    if (!shot.splash) store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
    SettableSessionStateSource session(shot.signedIn ? SessionStateSource::Form::SignedIn
                                                     : SessionStateSource::Form::SignedOut);
    test::QuietServices services;
    ShellScope::Options o = test::shellOptions(session, services, store);
    o.imageSources[QStringLiteral("avatar-user")] = galleryPicture;
    o.imageSources[QStringLiteral("avatar-conversation")] = galleryPicture;
    // Declared before the view although it is filled later: locals are destroyed in reverse order,
    // so the view goes first, while the shell it shows still exists.
    std::unique_ptr<ShellScope> scope;
    QTemporaryDir data;
    test::MemorySecretStore providerSecrets;
    ProviderScopeConfig config;
    config.appDataFolder = data.path();
    config.secrets = &providerSecrets;
    // A loopback address, so requests made through this scope stay on the machine.
    config.apiBase = QStringLiteral("https://127.0.0.1:9");
    ProviderScope providers(config);
    // The conversation shot opens /chats/c-1, which exists only once seeded. The other shots start
    // from an empty database.
    if (shot.name == QLatin1String("chats") || shot.name == QLatin1String("conversation")) seedChats(providers);
    QQuickView view;
    provideScreenScope(view.engine(), &providers);
    view.resize(size);
    scope = std::make_unique<ShellScope>(std::move(o));
    scope->themeMode()->setMode(dark ? ThemeModeController::Mode::Dark : ThemeModeController::Mode::Light);
    if (!gallery.isEmpty()) {
        // The gallery bypasses startShell, so the bindings and the shell context are put on the
        // engine here, before setSource loads QML that uses them.
        initUiBindings(*view.engine());
        scope->context()->attach(view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl::fromLocalFile(gallery));
        // The root is null when the gallery failed to load; loaded() below then reports the errors
        // and ends the shot.
        if (view.rootObject()) {
            view.rootObject()->setProperty("page", shot.galleryPage);
            QMetaObject::invokeMethod(view.engine()->singletonInstance<QObject*>(
                                          qmlTypeId("Velmor", 1, 0, "VelmorTheme")),
                                      "snapTo", Q_ARG(bool, dark));
        }
        if (!test::loaded(view)) return false;
    } else if (!test::startShell(view, *scope, shot.location, shot.name)) {
        return false;
    }
    view.show();
    // Splash shots wait for their moment, 0.6 * 3400 = 2040 ms; the others get 700 ms to come to
    // rest.
    test::settle(shot.splash ? static_cast<int>(shot.splashProgress * 3400) : 700);
    if (!test::saveShot(view, folder, shot.name, dark, size)) return false;
    // The screens are taken down before the data scope is disposed, so that none is left using it.
    view.setSource({});
    test::runTask(providers.dispose());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Checked after the application object is made, because Qt removes the options it recognises
    // from argc and argv. Exit code 2 means wrong usage, 1 a failed picture.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output folder> <gallery qml>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString gallery = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    const std::vector<Shot> shots = {
        {QStringLiteral("auth"), QStringLiteral("/auth"), false, false},
        {QStringLiteral("chats"), QStringLiteral("/chats"), true, false},
        {QStringLiteral("conversation"), QStringLiteral("/chats/c-1"), true, false},
        {QStringLiteral("contacts"), QStringLiteral("/contacts"), true, false},
        {QStringLiteral("nearby"), QStringLiteral("/nearby"), true, false},
        {QStringLiteral("settings"), QStringLiteral("/settings"), true, false},
        {QStringLiteral("privacy"), QStringLiteral("/settings/privacy"), false, false},
        {QStringLiteral("splash"), QStringLiteral("/auth"), false, true, 0.6},
    };
    bool ok = true;
    // Two themes, two sizes and 8 + 5 pictures make 52 files in a full run.
    for (bool dark : {false, true}) {
        for (QSize size : {QSize(1280, 720), QSize(800, 720)}) {
            // render stands left of && so that it still runs after an earlier failure; the other
            // way round, the first failure would skip the remaining pictures.
            for (const Shot& shot : shots) ok = render(folder, shot, dark, size, {}) && ok;
            ok = render(folder, {QStringLiteral("elements"), {}, false, false}, dark, size, gallery) && ok;
            // The last two values are splashProgress, unused here, and galleryPage; the five
            // gallery shots go through pages 0 to 4.
            ok = render(folder, {QStringLiteral("controls"), {}, false, false, 0, 1}, dark, size, gallery) && ok;
            ok = render(folder, {QStringLiteral("sheet"), {}, false, false, 0, 2}, dark, size, gallery) && ok;
            ok = render(folder, {QStringLiteral("prompt"), {}, false, false, 0, 3}, dark, size, gallery) && ok;
            ok = render(folder, {QStringLiteral("menu"), {}, false, false, 0, 4}, dark, size, gallery) && ok;
        }
    }
    return ok ? 0 : 1;
}
