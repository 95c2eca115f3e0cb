/*
 * Starts a shell in a window, waits for it to settle and writes what it shows to PNG files, with
 * errors on stderr. A tool calls startShell, then settle, then saveShot, and eachLook repeats such
 * a callback for both themes and both window sizes. QuietShell and LocalProviders build the
 * objects a picture needs, each keeping its store and scope together so that they live equally
 * long. Failures come back as false or an empty folder name, so the caller decides whether to go
 * on.
 */
#include "screenshot_support.h"

#include "providers/provider_scope.h"
#include "velmor/crypto/signal_material.h"
#include "ui/velmor_router.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>

namespace velmor::test {

void settle(int ms) {
    QEventLoop loop;
    // The timer is bound to the local loop, so events, animations and rendering go on while the
    // caller waits here.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool loaded(QQuickView& view) {
    if (view.rootObject()) return true;
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return false;
}

bool startShell(QQuickView& view, ShellScope& shell, const QString& location, const QString& name) {
    StartupSteps steps;
    steps.apiBase = QStringLiteral("https://api.example.test");
    try {
        startApplication(view, steps, [&] { return shell.context(); });
    } catch (const std::exception& e) {
        if (name.isEmpty()) std::fprintf(stderr, "%s\n", e.what());
        else std::fprintf(stderr, "%s: %s\n", qPrintable(name), e.what());
        return false;
    }
    // The router is used after startApplication has returned, so a startup that throws never
    // navigates.
    shell.context()->router()->go(location);
    return loaded(view);
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    // Depth first: a match deep inside an earlier child wins over a shallower one in a later
    // child.
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

QString outputFolder(int argc, char** argv, const char* more) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>%s\n", argv[0], more);
        return {};
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    return folder;
}

bool eachLook(const std::function<bool(bool dark, QSize size)>& shoot) {
    bool ok = true;
    // `shoot` stands left of &&, so it still runs once ok is false.
    for (bool dark : {false, true})
        for (QSize size : {QSize(1280, 720), QSize(800, 720)}) ok = shoot(dark, size) && ok;
    return ok;
}

ThemeModeController::Mode themeFor(bool dark) {
    return dark ? ThemeModeController::Mode::Dark : ThemeModeController::Mode::Light;
}

QuietShell::QuietShell(bool dark, const std::function<void(MemorySecretStore&)>& prepare, ShellServices* others) {
    // "seen" is the default welcome key of shellOptions, so it must be stored before the scope is
    // built. `prepare` runs after it and can replace it.
    store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
    if (prepare) prepare(store);
    scope = std::make_unique<ShellScope>(shellOptions(session, others ? *others : services, store));
    scope->themeMode()->setMode(themeFor(dark));
}

LocalProviders::LocalProviders(const QString& apiBase) {
    ProviderScopeConfig config;
    config.apiBase = apiBase;
    config.appDataFolder = folder.path();
    config.secrets = &secrets;
    scope = std::make_unique<ProviderScope>(config);
}

// Disposal finishes here, before the members go, while the secrets and the temporary folder still
// exist.
LocalProviders::~LocalProviders() { runTask(scope->dispose()); }

SignalReady::SignalReady() { crypto::initSignalProtocol(); }

ServiceRun::ServiceRun() : tag(QString::number(QCoreApplication::applicationPid())) {}

QString shotFile(const QString& folder, const QString& name, bool dark, QSize size) {
    // For example "chats", dark, 1280 × 720 gives chats-dark-1280x720.png in the folder.
    return QDir(folder).filePath(QStringLiteral("%1-%2-%3x%4.png")
                                     .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                     .arg(size.width())
                                     .arg(size.height()));
}

bool saveShot(const QImage& image, const QString& file) {
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

bool saveShot(QQuickView& view, const QString& folder, const QString& name, bool dark, QSize size) {
    return saveShot(view.grabWindow(), shotFile(folder, name, dark, size));
}

}  // namespace velmor::test
