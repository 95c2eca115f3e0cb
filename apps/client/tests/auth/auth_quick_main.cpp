// Qt Quick tests of the real sign-in page: each test file gets its own engine, its own device (vault,
// database, provider scope) over the local service, and the shell over that device's session.
#include "velmor/test/memory_secret_store.h"
#include "../ui/shell_support.h"
#include "features/common/screen_scope.h"
#include "features/auth/auth_page_controller.h"
#include "providers/messaging_controller.h"
#include "providers/session_state_bridge.h"
#include "test_device.h"
#include "ui/app_startup.h"
#include "velmor/crypto/signal_material.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>

namespace velmor::test {

// What a test file reads of the service and its device.
class AuthFixture : public QObject {
    Q_OBJECT
public:
    explicit AuthFixture(QQmlEngine* engine) : m_service(DevService::get()) {
        device = std::make_unique<TestDevice>(m_service, QDir(appData.path()).filePath(QStringLiteral("quick")));
        runTask(device->session().whenRestored());
        bridge = std::make_unique<SessionStateBridge>(device->session());
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        scope = std::make_unique<ShellScope>(shellOptions(*bridge, services, store));
        scope->context()->attach(engine);
        scope->context()->welcomeGate()->start();
        provideScreenScope(engine, device->scope.get());
    }
    ~AuthFixture() override {
        m_service.devCall("DELETE", "/_dev/stall");
        scope.reset();
        bridge.reset();
        device.reset();
    }

    Q_INVOKABLE QString uniqueName(const QString& prefix) { return test::uniqueName(prefix); }
    Q_INVOKABLE QString codeFor(const QString& destination) {
        const auto answer = parseJsonObject(m_service.devCall("GET", "/_dev/codes"));
        if (!answer || !(*answer)["codes"].is_object()) return {};
        return jsonString((*answer)["codes"], destination.toUtf8().constData()).value_or(QString());
    }
    Q_INVOKABLE int calls(const QString& path) { return m_service.logged(path).size(); }
    Q_INVOKABLE void stall(const QString& path) {
        OrderedJson rule = OrderedJson::object();
        rule["path"] = path.toStdString();
        m_service.devCall("POST", "/_dev/stall", rule);
    }
    Q_INVOKABLE void release() { m_service.devCall("DELETE", "/_dev/stall"); }
    Q_INVOKABLE void signOut() { runTask(device->session().signOut()); }
    Q_INVOKABLE bool signedIn() { return device->session().isSignedIn(); }
    Q_INVOKABLE bool engineStarted() { return device->scope->messaging().isStarted(); }

    TempAppData appData;
    std::unique_ptr<TestDevice> device;
    std::unique_ptr<SessionStateBridge> bridge;
    MemorySecretStore store;
    QuietServices services;
    std::unique_ptr<ShellScope> scope;

private:
    DevService& m_service;
};

class Setup : public QuickTestSetup {
public:
    Setup()
        : QuickTestSetup(
              QStringLiteral("AuthFixture"), [](QQmlEngine* engine) -> QObject* { return new AuthFixture(engine); },
              [] { crypto::initSignalProtocol(); }) {}
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_auth, velmor::test::Setup)

#include "auth_quick_main.moc"
