/*
 * Wires up the shell's test doubles and the start of a Qt Quick test program. The setup handles
 * the application first, then each engine it is told of.
 */
#include "shell_support.h"

#include <QQmlContext>
#include <QQmlEngine>

namespace velmor::test {

RecordingServices::RecordingServices() {
    connect(this, &ShellServices::transientMessage, this, [this](const QString& t) { messages << t; });
}

ShellScope::Options shellOptions(SessionStateSource& session, ShellServices& services, VelmorSecretStore& store,
                                 const QString& welcomeKey) {
    ShellScope::Options o;
    o.session = &session;
    o.services = &services;
    o.secretStore = &store;
    o.welcomeKey = welcomeKey;
    return o;
}

QuickTestSetup::QuickTestSetup(QString name, MakeFixture make, std::function<void()> beforeAll)
    : m_name(std::move(name)), m_make(std::move(make)), m_beforeAll(std::move(beforeAll)) {}

void QuickTestSetup::applicationAvailable() {
    // Set before the hook, so code run by beforeAll already sees the test mode.
    qputenv("VELMOR_UI_TEST", "true");
    if (m_beforeAll) m_beforeAll();
}

void QuickTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
    initUiBindings(*engine);
    QObject* fixture = m_make(engine);
    // The engine becomes the owner, so the fixture lives as long as the QML that uses it.
    fixture->setParent(engine);
    engine->rootContext()->setContextProperty(m_name, fixture);
}

}  // namespace velmor::test
