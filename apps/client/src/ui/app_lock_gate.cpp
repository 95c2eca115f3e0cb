#include "ui/app_lock_gate.h"

#include <QGuiApplication>
#include <QHash>
#include <QJSEngine>
#include <QQmlEngine>
#include <QWindow>

namespace velmor {

AppLockGateController::AppLockGateController(AppLockController& lock, SessionStateSource& session, QObject* parent)
    : QObject(parent), m_lock(lock), m_session(session) {
    m_wasSignedIn = m_session.signedIn();
    m_wasEnabledAndLocked = m_lock.enabled() && m_lock.locked();
    connect(&m_session, &SessionStateSource::changed, this, &AppLockGateController::onSession);
    connect(&m_lock, &AppLockController::stateChanged, this, &AppLockGateController::onLock);
}

bool AppLockGateController::covering() const {
    if (!m_session.signedIn()) return false;
    return !m_lock.loaded() || (m_lock.enabled() && m_lock.locked());
}

bool AppLockGateController::loading() const { return m_session.signedIn() && !m_lock.loaded(); }

void AppLockGateController::start() {
    if (m_started) return;
    m_started = true;
    QCoro::connect(m_lock.load(), this, [] {});
}

void AppLockGateController::unlock() {
    // No prompt that cannot be answered: the lock screen offers signing out instead.
    if (cannotCheck()) return;
    m_lock.requestUnlock();
}

bool AppLockGateController::cannotCheck() const { return covering() && !loading() && !m_lock.available(); }

void AppLockGateController::signOut() {
    if (cannotCheck() && m_signOut) m_signOut();
}

void AppLockGateController::onSession() {
    const bool signedIn = m_session.signedIn();
    const bool arrived = signedIn && !m_wasSignedIn;
    m_wasSignedIn = signedIn;
    emit changed();
    if (arrived && m_lock.enabled() && m_lock.locked() && !m_lock.busy()) unlock();
}

void AppLockGateController::onLock() {
    const bool enabledAndLocked = m_lock.enabled() && m_lock.locked();
    const bool became = enabledAndLocked && !m_wasEnabledAndLocked;
    m_wasEnabledAndLocked = enabledAndLocked;
    emit changed();
    if (became && m_session.signedIn() && !m_lock.busy()) unlock();
}

void AppLockGateController::lifecycleChanged(Lifecycle state) {
    if (state == m_lifecycle) return;
    m_lifecycle = state;
    const bool signedIn = m_session.signedIn();
    switch (state) {
    case Lifecycle::resumed:
        if (signedIn && m_lock.enabled() && m_lock.locked()) unlock();
        break;
    case Lifecycle::hidden:
    case Lifecycle::paused:
        if (signedIn) m_lock.lockIfEnabled();
        break;
    case Lifecycle::inactive:
    case Lifecycle::detached: break;
    }
}

void AppLockGateController::watchWindow(QWindow* window) {
    m_window = window;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &AppLockGateController::fromWindow);
    if (window) connect(window, &QWindow::visibilityChanged, this, &AppLockGateController::fromWindow);
}

void AppLockGateController::fromWindow() {
    Lifecycle state = Lifecycle::resumed;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        switch (app->applicationState()) {
        case Qt::ApplicationActive: state = Lifecycle::resumed; break;
        case Qt::ApplicationInactive: state = Lifecycle::inactive; break;
        case Qt::ApplicationHidden: state = Lifecycle::hidden; break;
        case Qt::ApplicationSuspended: state = Lifecycle::paused; break;
        }
    }
    // A minimised or hidden window is hidden, whatever the application state says.
    if (m_window) {
        const auto v = m_window->visibility();
        if (v == QWindow::Minimized || v == QWindow::Hidden) state = Lifecycle::hidden;
    }
    lifecycleChanged(state);
}

namespace {
QHash<QQmlEngine*, AppLockContext*>& attached() {
    static QHash<QQmlEngine*, AppLockContext*> map;
    return map;
}
}  // namespace

AppLockContext::AppLockContext(AppLockGateController* gate, AppLockController* controller, AccountPasswordGate* prompt,
                               QObject* parent)
    : QObject(parent), m_gate(gate), m_controller(controller), m_prompt(prompt) {}

AppLockContext::~AppLockContext() {
    if (m_engine) attached().remove(m_engine);
}

void AppLockContext::attach(QQmlEngine* engine) {
    m_engine = engine;
    attached().insert(engine, this);
}

AppLockContext* AppLockContext::create(QQmlEngine* qmlEngine, QJSEngine*) {
    AppLockContext* ctx = attached().value(qmlEngine);
    // An engine without a lock (a test of another screen) gets an empty one: nothing covers.
    if (!ctx) {
        ctx = new AppLockContext(nullptr, nullptr, nullptr, qmlEngine);
        ctx->attach(qmlEngine);
    }
    QJSEngine::setObjectOwnership(ctx, QJSEngine::CppOwnership);
    return ctx;
}

}  // namespace velmor
