#pragma once

#include "features/common/screen_shell.h"
#include "ui/home_shell.h"
#include "providers/pending_conversation.h"
#include "common/image_provider.h"
#include "providers/session_state_source.h"
#include "common/shell_services.h"
#include "ui/velmor_router.h"
#include "ui/velmor_theme.h"
#include "ui/welcome_flight.h"
#include "velmor/domain/clock.h"

#include <QObject>
#include <QWindow>
#include <QPointer>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;
class QQuickWindow;
class QWindow;

namespace velmor {

// The pending conversation as QML sees it (the provider graph owns it).
struct PendingConversationForeign {
    Q_GADGET
    QML_FOREIGN(velmor::PendingConversation)
    QML_NAMED_ELEMENT(PendingConversation)
    QML_UNCREATABLE("provided by the application")
};

// What the root view reads: the session state, the router, the services, the theme mode, the
// first-run gate and the home shell. One per QML engine; QML sees it as the singleton `Shell`.
class ShellContext : public QObject, public ScreenShell {
    Q_OBJECT
    QML_NAMED_ELEMENT(Shell)
    QML_SINGLETON
    Q_PROPERTY(velmor::SessionStateSource* session READ session CONSTANT)
    Q_PROPERTY(velmor::VelmorRouter* router READ router CONSTANT)
    Q_PROPERTY(velmor::ShellServices* services READ services CONSTANT)
    Q_PROPERTY(velmor::ThemeModeController* themeMode READ themeMode CONSTANT)
    Q_PROPERTY(velmor::WelcomeFlightGateController* welcomeGate READ welcomeGate CONSTANT)
    Q_PROPERTY(velmor::HomeShellController* home READ home CONSTANT)
    Q_PROPERTY(velmor::PendingConversation* pendingConversation READ pendingConversation CONSTANT)

public:
    struct Parts {
        SessionStateSource* session = nullptr;
        ShellServices* services = nullptr;
        ThemeModeController* themeMode = nullptr;
        WelcomeFlightGateController* welcomeGate = nullptr;
        PendingConversation* pendingConversation = nullptr;
        std::shared_ptr<Clock> clock;
        // The silent update check, run 3 s after the first frame outside test runs.
        std::function<void()> silentUpdateCheck;
        QString platformInitialRoute = QStringLiteral("/");
        // The picture sources of the image provider; none: pictures show their fallbacks.
        std::shared_ptr<ImageSourceTable> images;
    };

    // Makes the router and the home shell over the given parts; does not own the parts.
    explicit ShellContext(Parts parts, QObject* parent = nullptr);
    ~ShellContext() override;

    SessionStateSource* session() const { return m_parts.session; }
    VelmorRouter* router() const { return m_router; }
    ShellServices* services() const override { return m_parts.services; }
    ThemeModeController* themeMode() const override { return m_parts.themeMode; }
    void go(const QString& location) override;
    QObject* shellObject() override { return this; }
    WelcomeFlightGateController* welcomeGate() const { return m_parts.welcomeGate; }
    HomeShellController* home() const { return m_home; }
    PendingConversation* pendingConversation() const { return m_parts.pendingConversation; }
    const std::shared_ptr<ImageSourceTable>& images() const { return m_parts.images; }

    // Makes this the `Shell` of `engine`, before any QML of it is loaded, and gives the engine the
    // image provider over the picture sources.
    void attach(QQmlEngine* engine);
    static ShellContext* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

    // The root view's duties toward the window: the foreground flag and the silent check.
    void watchWindow(QQuickWindow* window);

private:
    void onPendingConversation();
    void updateForeground();

    Parts m_parts;
    VelmorRouter* m_router = nullptr;
    HomeShellController* m_home = nullptr;
    // A QWindow pointer: visibility changes still arrive while the window is being destroyed, when it
    // is no longer a QQuickWindow.
    QPointer<QWindow> m_window;
    QQmlEngine* m_engine = nullptr;
    bool m_firstFrameSeen = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The app-in-foreground flag for an application state and the window's visibility (none: no window).
bool inForeground(Qt::ApplicationState state, std::optional<QWindow::Visibility> window);

// True in a test run of the UI (the variable VELMOR_UI_TEST holds exactly "true"). Read afresh;
// always false in a release build.
bool inTestEnvironment();

}  // namespace velmor
