// Qt Quick tests of the real sign-in page: each test file gets its own engine, its own device (vault,
// database, provider scope) over the local service, and the shell over that device's session.
#include "../ui/memory_secret_store.h"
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

class QuietServices final : public ShellServices {
public:
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return std::nullopt; }
};

// What a test file reads of the service and its device.
class AuthFixture : public QObject {
    Q_OBJECT
public:
    explicit AuthFixture(QQmlEngine* engine) : m_service(DevService::get()) {
        device = std::make_unique<TestDevice>(m_service, QDir(appData.path()).filePath(QStringLiteral("quick")));
        runTask(device->session().whenRestored());
        bridge = std::make_unique<SessionStateBridge>(device->session());
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        ShellScope::Options o;
        o.session = bridge.get();
        o.services = &services;
        o.secretStore = &store;
        o.welcomeKey = QStringLiteral("seen");
        scope = std::make_unique<ShellScope>(std::move(o));
        scope->context()->attach(engine);
        scope->context()->welcomeGate()->start();
        AuthPageController::provideScope(engine, device->scope.get());
    }
    ~AuthFixture() override {
        m_service.devCall("DELETE", "/_dev/stall");
        scope.reset();
        bridge.reset();
        device.reset();
    }

    Q_INVOKABLE QString uniqueName(const QString& prefix) {
        return QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++m_counter);
    }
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
    int m_counter = 0;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        qputenv("VELMOR_UI_TEST", "true");
        crypto::initSignalProtocol();
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        initUiBindings(*engine);
        auto* fixture = new AuthFixture(engine);
        fixture->setParent(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("AuthFixture"), fixture);
    }
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_auth, velmor::test::Setup)

#include "auth_quick_main.moc"
