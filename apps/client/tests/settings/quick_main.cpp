// Qt Quick tests of the settings screens signed in: each test file gets its own engine, shell and a
// device signed up on the local service (its own folder, vault, database and provider scope).
#include "../ui/shell_support.h"
#include "data/local/app_database.h"
#include "features/common/screen_scope.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "providers/session_state_bridge.h"
#include "ui/app_startup.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>

namespace velmor::test {

// What a test file steers and reads: the device's account and rows, the service's failures, and
// what the screens told the shell.
class SettingsFixture : public QObject {
    Q_OBJECT
public:
    // Builds from the bottom up: the device signs up first, the bridge wraps its session, and the
    // shell is made over the bridge. Only then are the shell's context and the device's scope
    // handed to the engine.
    explicit SettingsFixture(QQmlEngine* engine) : service(DevService::get()) {
        shellStore.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        device = makeDevice(service, appData, QStringLiteral("quick"));
        // One known row, so a test can tell whether local messages survive a deletion the service
        // refused.
        runTask(device->scope->database().localMessages.insert(
            LocalMessagesCompanion::insert("m-1", "c-1", "d-1", "kept until the service agrees", QDateTime::currentDateTimeUtc())));
        session = std::make_unique<SessionStateBridge>(device->scope->session());
        ShellScope::Options options = shellOptions(*session, services, shellStore);
        options.themeMode = &device->scope->themeMode();
        shell = std::make_unique<ShellScope>(std::move(options));
        shell->context()->attach(engine);
        provideScreenScope(engine, device->scope.get());
    }
    // Takes things down in reverse, since the shell uses the bridge and the bridge uses the
    // device's session. The store and the recorded services are members declared earlier, so they
    // outlive all three.
    ~SettingsFixture() override {
        shell.reset();
        session.reset();
        device.reset();
    }

    // Gives an empty text when signed out, so QML can read it at any time; signedIn() tells the
    // two cases apart.
    Q_INVOKABLE QString username() const {
        const auto s = device->scope->currentSession();
        return s ? s->username : QString();
    }
    Q_INVOKABLE QString displayName() const {
        const auto s = device->scope->currentSession();
        return s ? s->displayName : QString();
    }
    Q_INVOKABLE bool signedIn() const { return device->scope->currentSession().has_value(); }
    // Waits for the query to finish, so the count is that of the database at the moment of the
    // call.
    Q_INVOKABLE int messageRows() { return static_cast<int>(runTask(device->scope->database().localMessages.select()).size()); }
    // With a count of 1 only the next DELETE gets the 503. A second attempt reaches the service
    // normally, so a test can show a refusal and then a success.
    Q_INVOKABLE void failNextDeletion() {
        service.devCall("POST", "/_dev/fail",
                        OrderedJson{{"path", "/v1/me"}, {"method", "DELETE"}, {"status", 503}, {"count", 1}});
    }
    Q_INVOKABLE QStringList messages() const { return services.messages; }
    Q_INVOKABLE QStringList copied() const { return services.copied; }

    DevService& service;
    TempAppData appData;
    MemorySecretStore shellStore;
    RecordingServices services;
    std::unique_ptr<SignedInDevice> device;
    std::unique_ptr<SessionStateBridge> session;
    std::unique_ptr<ShellScope> shell;
};

// The factory makes a new fixture for the engine it is given, and the last function prepares the
// Signal library that signing up a device depends on.
class Setup : public QuickTestSetup {
public:
    Setup()
        : QuickTestSetup(
              QStringLiteral("Fixture"), [](QQmlEngine* engine) -> QObject* { return new SettingsFixture(engine); },
              [] { crypto::initSignalProtocol(); }) {}
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_settings, velmor::test::Setup)

#include "quick_main.moc"
