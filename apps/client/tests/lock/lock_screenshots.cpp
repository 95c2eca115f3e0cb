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
    QuietShell shell(dark, [lockOn](MemorySecretStore& store) {
        store.values.insert(AppLockController::kEnabledKey, lockOn ? QStringLiteral("1") : QStringLiteral("0"));
    });
    MemorySecretStore& store = shell.store;
    AccountPasswordGate gate([](const QString&, const char*) { return AccountPasswordGate::Check::refused; },
                             [] { return true; }, QStringLiteral("ada"));
    AppLockController lock(store, gate);
    AppLockGateController layer(lock, shell.session);
    AppLockContext lockContext(&layer, &lock, &gate);
    UpdatePromptController updates(&shell.services, [] { return std::make_shared<AppUpdater>(); }, [] { return false; });
    UpdatesContext updatesContext(&updates);
    bool ok = false;
    {
        QQuickView view;
        view.resize(size);
        lockContext.attach(view.engine());
        updatesContext.attach(view.engine());
        if (!startShell(view, *shell.scope, QStringLiteral("/settings"), name)) return false;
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
    const QString folder = outputFolder(argc, argv);
    if (folder.isEmpty()) return 2;
    const bool ok = eachLook([&](bool dark, QSize size) {
        bool all = true;
        // Locked at start: the password dialog opens by itself.
        all &= shoot(dark, size, folder, true, QStringLiteral("lock-password"), [](AccountPasswordGate&, UpdatePromptController&) {});
        all &= shoot(dark, size, folder, true, QStringLiteral("lock-refused"), [](AccountPasswordGate& gate, UpdatePromptController&) {
            gate.submit(QStringLiteral("not it"));
            spinUntil([&] { return gate.refused(); });
        });
        all &= shoot(dark, size, folder, true, QStringLiteral("lock-idle"), [](AccountPasswordGate& gate, UpdatePromptController&) {
            gate.cancel();
        });
        all &= shoot(dark, size, folder, false, QStringLiteral("update-consent"), [](AccountPasswordGate&, UpdatePromptController& updates) {
            AppcastRelease release;
            release.version = QStringLiteral("1.4.0");
            release.build = 14;
            release.url = QStringLiteral("https://velmor.app/downloads/Velmor-Setup-14.exe");
            release.sha256 = QString(64, QLatin1Char('a'));
            QCoro::connect(updates.promptAndInstall(release, std::make_shared<AppUpdater>()), &updates, [] {});
        });
        return all;
    });
    return ok ? 0 : 1;
}
