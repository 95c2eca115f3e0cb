// Renders the lock screen (with its password dialog and without) and the update consent dialog in
// both themes at 1280 × 720 and 800 × 720 into PNG files, for a person to look at.
// Usage: velmor_lock_screenshots <folder> (run it under Xvfb or another display).
#include "../ui/screenshot_support.h"
#include "lock/app_lock_controller.h"
#include "lock/password_gate.h"
#include "ui/app_lock_gate.h"
#include "ui/app_startup.h"
#include "ui/update_prompt.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickView>

#include <cstdio>

using namespace velmor;
using namespace velmor::test;

namespace {

bool shoot(bool dark, QSize size, const QString& folder, bool lockOn, const QString& name,
           const std::function<void(AccountPasswordGate&, UpdatePromptController&)>& script) {
    SettableSessionStateSource session(SessionStateSource::Form::SignedIn);
    QuietServices services;
    MemorySecretStore store;
    store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
    store.values.insert(AppLockController::kEnabledKey, lockOn ? QStringLiteral("1") : QStringLiteral("0"));
    ShellScope scope(shellOptions(session, services, store));
    scope.themeMode()->setMode(dark ? ThemeModeController::Mode::Dark : ThemeModeController::Mode::Light);
    AccountPasswordGate gate([](const QString&, const char*) { return AccountPasswordGate::Check::refused; },
                             [] { return true; }, QStringLiteral("ada"));
    AppLockController lock(store, gate);
    AppLockGateController layer(lock, session);
    AppLockContext lockContext(&layer, &lock, &gate);
    UpdatePromptController updates(&services, [] { return std::make_shared<AppUpdater>(); }, [] { return false; });
    UpdatesContext updatesContext(&updates);
    bool ok = false;
    {
        QQuickView view;
        view.resize(size);
        lockContext.attach(view.engine());
        updatesContext.attach(view.engine());
        if (!startShell(view, scope, QStringLiteral("/settings"), name)) return false;
        view.show();
        settle(400);
        script(gate, updates);
        settle(500);
        ok = saveShot(view, folder, name, dark, size);
        gate.cancel();
        updates.answer(false);
        settle(50);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    bool ok = true;
    for (bool dark : {false, true}) {
        for (QSize size : {QSize(1280, 720), QSize(800, 720)}) {
            // Locked at start: the password dialog opens by itself.
            ok &= shoot(dark, size, folder, true, QStringLiteral("lock-password"), [](AccountPasswordGate&, UpdatePromptController&) {});
            ok &= shoot(dark, size, folder, true, QStringLiteral("lock-refused"), [](AccountPasswordGate& gate, UpdatePromptController&) {
                gate.submit(QStringLiteral("not it"));
                spinUntil([&] { return gate.refused(); });
            });
            ok &= shoot(dark, size, folder, true, QStringLiteral("lock-idle"), [](AccountPasswordGate& gate, UpdatePromptController&) {
                gate.cancel();
            });
            ok &= shoot(dark, size, folder, false, QStringLiteral("update-consent"), [](AccountPasswordGate&, UpdatePromptController& updates) {
                AppcastRelease release;
                release.version = QStringLiteral("1.4.0");
                release.build = 14;
                release.url = QStringLiteral("https://velmor.app/downloads/Velmor-Setup-14.exe");
                release.sha256 = QString(64, QLatin1Char('a'));
                QCoro::connect(updates.promptAndInstall(release, std::make_shared<AppUpdater>()), &updates, [] {});
            });
        }
    }
    return ok ? 0 : 1;
}
