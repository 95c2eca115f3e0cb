// Resident memory of the shell over 1,000 stored chats: the main window as the program makes it,
// signed in at the chat list, sampled one second after the first frame that shows the filled list.
// Prints the total and the anonymous part (what the program itself allocates). Figures only.
//
// Usage: velmor_shell_memory seed <folder>      stores the chats (a process of its own)
//        velmor_shell_memory measure <folder>   shows them and prints the figures
#include "data/local/app_database.h"
#include "features/chats/chat_list_controller.h"
#include "features/common/screen_scope.h"
#include "host_graphics.h"
#include "host_window.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "ui/velmor_router.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <cstdio>

using namespace velmor;

namespace {

constexpr int kChats = 1000;
constexpr int kMessages = 12;

// The chat list's controller somewhere under `root`, through object children and child items.
ChatListController* findList(QObject* root) {
    if (!root) return nullptr;
    if (auto* list = qobject_cast<ChatListController*>(root)) return list;
    for (QObject* child : root->children())
        if (auto* list = findList(child)) return list;
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            if (auto* list = findList(child)) return list;
    return nullptr;
}

ProviderScopeConfig configFor(const QString& folder, VelmorSecretStore& secrets) {
    ProviderScopeConfig config;
    config.appDataFolder = folder;
    config.secrets = &secrets;
    config.apiBase = QStringLiteral("https://127.0.0.1:9");
    return config;
}

int seed(const QString& folder) {
    test::MemorySecretStore secrets;
    ProviderScope scope(configFor(folder, secrets));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    std::function<void(Transaction&)> fill = [&](Transaction& tx) {
        AppDatabase& db = scope.database();
        for (int c = 0; c < kChats; ++c) {
            const QString id = QStringLiteral("conv-%1").arg(c);
            LocalConversationsCompanion conv;
            conv.id = id;
            conv.type = c % 10 == 0 ? QStringLiteral("group") : QStringLiteral("dm");
            if (c % 10 == 0) conv.title = QStringLiteral("Group number %1").arg(c);
            else {
                conv.peerUserId = QStringLiteral("user-%1").arg(c);
                conv.peerUsername = QStringLiteral("person_%1").arg(c);
            }
            conv.transportHint = QStringLiteral("cloud");
            conv.updatedAt = QDateTime::fromSecsSinceEpoch(now - c * 600, Qt::UTC);
            db.localConversations.insert(tx, conv);
            for (int m = 0; m < kMessages; ++m) {
                auto row = LocalMessagesCompanion::insert(
                    QStringLiteral("%1-%2").arg(id).arg(m), id, QStringLiteral("device"),
                    QByteArray("A message of an ordinary length, number ") + QByteArray::number(m),
                    QDateTime::fromSecsSinceEpoch(now - c * 600 - (kMessages - m) * 30, Qt::UTC));
                row.isOutgoing = m % 3 == 0;
                db.localMessages.insert(tx, row);
            }
        }
    };
    test::runTask(scope.database().transaction(fill));
    test::runTask(scope.dispose());
    return 0;
}

// Rss and Anonymous of the whole process, in KiB.
std::pair<qint64, qint64> residentAndAnonymousKb() {
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    qint64 rss = 0, anon = 0;
    if (!f.open(QIODevice::ReadOnly)) return {0, 0};
    for (const QByteArray& line : f.readAll().split('\n')) {
        const auto value = [&] { return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong(); };
        if (line.startsWith("Rss:")) rss = value();
        else if (line.startsWith("Anonymous:")) anon = value();
    }
    return {rss, anon};
}

QString backendName(QQuickWindow& window) {
    switch (window.rendererInterface()->graphicsApi()) {
    case QSGRendererInterface::Software: return QStringLiteral("software");
    case QSGRendererInterface::OpenGL: return QStringLiteral("OpenGL");
    case QSGRendererInterface::Vulkan: return QStringLiteral("Vulkan");
    default: return QStringLiteral("other");
    }
}

int measure(const QString& folder) {
    const host::SceneGraphChoice choice = host::chooseSceneGraph();
    test::MemorySecretStore secrets;
    ProviderScope providers(configFor(folder, secrets));
    test::MemorySecretStore shellSecrets;
    shellSecrets.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
    SettableSessionStateSource session(SessionStateSource::Form::SignedIn);
    ShellScope::Options options;
    options.session = &session;
    options.secretStore = &shellSecrets;
    options.welcomeKey = QStringLiteral("seen");
    auto shell = std::make_unique<ShellScope>(std::move(options));

    host::HostWindow window(QStringLiteral("Velmor"));
    QQuickView& view = *window.view();
    provideScreenScope(view.engine(), &providers);
    StartupSteps steps;
    steps.apiBase = QStringLiteral("https://api.example.test");
    QElapsedTimer clock;
    clock.start();
    startApplication(view, steps, [&] { return shell->context(); });
    shell->context()->router()->go(QStringLiteral("/chats"));

    ChatListController* list = nullptr;
    auto filled = [&] {
        if (!list) list = findList(view.rootObject());
        return list && list->model()->rowCount() == kChats;
    };
    qint64 shownAt = -1;
    // The first frame drawn after the list holds every chat is the first that shows the scene.
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
        if (shownAt >= 0 || !filled()) return;
        shownAt = clock.elapsed();
        QTimer::singleShot(1000, qApp, &QCoreApplication::quit);
    }, Qt::QueuedConnection);
    // A list that fills without any frame following it still gets one.
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, &view, [&] { if (filled()) view.update(); });
    poke.start(50);
    QTimer::singleShot(15000, qApp, &QCoreApplication::quit);
    window.showOnFirstFrame();
    QGuiApplication::exec();
    if (shownAt < 0) {
        std::printf("the chat list never showed %d chats (%s, %d rows)\n", kChats, list ? "found" : "not found",
                    list ? list->model()->rowCount() : -1);
        return 1;
    }
    const auto [rss, anon] = residentAndAnonymousKb();
    std::printf("scene graph: %s (%s)\n", qPrintable(backendName(view)), qPrintable(choice.reason));
    std::printf("first frame with %d chats: %lld ms after start-up began\n", kChats, shownAt);
    std::printf("resident memory 1 s later: %.1f MiB, of it anonymous %.1f MiB\n", rss / 1024.0, anon / 1024.0);
    std::fflush(stdout);
    window.releaseView();
    shell.reset();
    test::runTask(providers.dispose());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s seed|measure <folder>\n", argv[0]);
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    if (mode == QLatin1String("seed")) {
        QCoreApplication app(argc, argv);
        return seed(folder);
    }
    QGuiApplication app(argc, argv);
    return measure(folder);
}
