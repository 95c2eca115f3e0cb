#pragma once

#include "lock/app_lock_controller.h"
#include "lock/password_gate.h"
#include "providers/session_state_source.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;
class QJSEngine;
class QWindow;

namespace velmor {

// The lock layer's rules: when the lock screen covers the pages, and when the verification opens
// by itself (on signing in, on becoming locked, on coming back to the window).
class AppLockGateController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(bool covering READ covering NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool cannotCheck READ cannotCheck NOTIFY changed)

public:
    enum class Lifecycle { resumed, inactive, hidden, paused, detached };

    AppLockGateController(AppLockController& lock, SessionStateSource& session, QObject* parent = nullptr);

    // Signed in and either locked or not yet loaded.
    bool covering() const;
    // Covering because the switch has not been read yet.
    bool loading() const;
    bool busy() const { return m_lock.busy(); }
    // Covering, and the device has no way to verify the person: the lock can never open, so the
    // lock screen offers signing out instead.
    bool cannotCheck() const;

    // What "Sign out" on the lock screen runs: the sign-out of the settings screen, which removes
    // the local data.
    void setSignOut(std::function<void()> signOut) { m_signOut = std::move(signOut); }

    // Reads the switch (once).
    Q_INVOKABLE void start();
    Q_INVOKABLE void unlock();
    // Only while the lock cannot check the person.
    Q_INVOKABLE void signOut();
    void lifecycleChanged(Lifecycle state);
    // Follows the application state and `window`'s visibility.
    void watchWindow(QWindow* window);

signals:
    void changed();

private:
    void onSession();
    void onLock();
    void fromWindow();

    AppLockController& m_lock;
    SessionStateSource& m_session;
    QPointer<QWindow> m_window;
    bool m_started = false;
    bool m_wasSignedIn = false;
    bool m_wasEnabledAndLocked = false;
    Lifecycle m_lifecycle = Lifecycle::resumed;
    std::function<void()> m_signOut;
};

// What the lock layer's QML reads, one per QML engine: the singleton `AppLock`.
class AppLockContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppLock)
    QML_SINGLETON
    Q_PROPERTY(velmor::AppLockGateController* gate READ gate CONSTANT)
    Q_PROPERTY(velmor::AppLockController* controller READ controller CONSTANT)
    Q_PROPERTY(velmor::AccountPasswordGate* prompt READ prompt CONSTANT)

public:
    AppLockContext(AppLockGateController* gate, AppLockController* controller, AccountPasswordGate* prompt,
                   QObject* parent = nullptr);
    ~AppLockContext() override;

    AppLockGateController* gate() const { return m_gate; }
    AppLockController* controller() const { return m_controller; }
    // The password dialog's verification; null when another gate stands behind the lock.
    AccountPasswordGate* prompt() const { return m_prompt; }

    // Makes this the `AppLock` of `engine`, before any QML of it is loaded.
    void attach(QQmlEngine* engine);
    static AppLockContext* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

private:
    AppLockGateController* m_gate;
    AppLockController* m_controller;
    AccountPasswordGate* m_prompt;
    QQmlEngine* m_engine = nullptr;
};

}  // namespace velmor
