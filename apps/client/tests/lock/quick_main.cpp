// Qt Quick tests of the lock screen, its password dialog, the lock's settings row and the update
// consent dialog. Each test file's engine gets a shell over a settable session and recording
// services, and a lock whose password check is a fake of its own ("right one" passes).
#include "lock/app_lock_controller.h"
#include "lock/password_gate.h"
#include "shell_support.h"
#include "ui/app_lock_gate.h"
#include "ui/app_startup.h"
#include "ui/update_prompt.h"
#include "velmor/test/memory_secret_store.h"

#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>

namespace velmor::test {

class LockShell : public QObject {
    Q_OBJECT
public:
    explicit LockShell(QQmlEngine* engine) {
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        scope = std::make_unique<ShellScope>(shellOptions(session, services, store, QStringLiteral("seen")));
        scope->context()->attach(engine);
        scope->context()->welcomeGate()->start();
        gate = std::make_unique<AccountPasswordGate>(
            [](const QString&, const char* password) {
                return QByteArray(password) == "right one" ? AccountPasswordGate::Check::passed
                                                           : AccountPasswordGate::Check::refused;
            },
            [] { return true; }, QStringLiteral("ada"));
        lock = std::make_unique<AppLockController>(store, *gate);
        layer = std::make_unique<AppLockGateController>(*lock, session);
        context = std::make_unique<AppLockContext>(layer.get(), lock.get(), gate.get());
        context->attach(engine);
        // An updater whose every download is refused at once (its package host is not allowed).
        updates = std::make_unique<UpdatePromptController>(
            &services, [] { return std::make_shared<AppUpdater>(); }, [] { return false; });
        updatesContext = std::make_unique<UpdatesContext>(updates.get());
        updatesContext->attach(engine);
    }

    Q_INVOKABLE void setSignedIn(bool on) {
        session.setForm(on ? SessionStateSource::Form::SignedIn : SessionStateSource::Form::SignedOut);
    }
    // Stores the switch and reads it again, as at a start.
    Q_INVOKABLE void reload(const QString& stored) {
        store.values.insert(AppLockController::kEnabledKey, stored);
        QCoro::connect(lock->load(), this, [] {});
    }
    Q_INVOKABLE QString stored() const { return store.values.value(AppLockController::kEnabledKey); }
    Q_INVOKABLE QStringList messages() const { return services.messages; }
    Q_INVOKABLE void clearMessages() { services.messages.clear(); }
    Q_INVOKABLE void offerUpdate(const QString& version, const QString& notes) {
        AppcastRelease release;
        release.version = version;
        release.build = 99;
        release.url = QStringLiteral("https://not-allowed.example/p.exe");
        release.sha256 = QString(64, QLatin1Char('a'));
        if (!notes.isEmpty()) release.notes = notes;
        QCoro::connect(updates->promptAndInstall(release, std::make_shared<AppUpdater>()), this, [] {});
    }

    SettableSessionStateSource session{SessionStateSource::Form::SignedOut};
    RecordingServices services;
    MemorySecretStore store;
    std::unique_ptr<ShellScope> scope;
    std::unique_ptr<AccountPasswordGate> gate;
    std::unique_ptr<AppLockController> lock;
    std::unique_ptr<AppLockGateController> layer;
    std::unique_ptr<AppLockContext> context;
    std::unique_ptr<UpdatePromptController> updates;
    std::unique_ptr<UpdatesContext> updatesContext;
};

class Setup : public QuickTestSetup {
    Q_OBJECT
public:
    Setup() : QuickTestSetup(QStringLiteral("LockShell"), [](QQmlEngine* engine) -> QObject* { return new LockShell(engine); }) {}
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_lock, velmor::test::Setup)

#include "quick_main.moc"
