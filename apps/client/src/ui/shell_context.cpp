#include "ui/shell_context.h"

#include "conversations/conversation_prefs.h"
#include "velmor/build_settings.h"

#include <QGuiApplication>
#include <QHash>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

namespace velmor {

namespace {
QHash<QQmlEngine*, ShellContext*>& attached() {
    static QHash<QQmlEngine*, ShellContext*> map;
    return map;
}
}  // namespace

bool inTestEnvironment() {
    if constexpr (!build::kDevSwitches) return false;
    return qEnvironmentVariable("VELMOR_UI_TEST") == QLatin1String("true");
}

ShellContext::ShellContext(Parts parts, QObject* parent) : QObject(parent), m_parts(std::move(parts)) {
    if (!m_parts.clock) m_parts.clock = Clock::system();
    m_router = new VelmorRouter(m_parts.session, m_parts.platformInitialRoute, this);
    m_home = new HomeShellController(m_router, m_parts.services, this);
    if (!m_parts.images) m_parts.images = std::make_shared<ImageSourceTable>();
    if (m_parts.pendingConversation)
        connect(m_parts.pendingConversation, &PendingConversation::changed, this, &ShellContext::onPendingConversation);
    ViewingConversation::setForeground(true);
}

ShellContext::~ShellContext() {
    *m_alive = false;
    // What the sources read goes with the shell; pictures asked for later show their fallbacks.
    m_parts.images->clear();
    if (m_engine) attached().remove(m_engine);
}

void ShellContext::go(const QString& location) { m_router->go(location); }

void ShellContext::attach(QQmlEngine* engine) {
    m_engine = engine;
    attached().insert(engine, this);
    provideScreenShell(engine, this);
    if (!m_parts.images) m_parts.images = std::make_shared<ImageSourceTable>();
    const QString name = QString::fromLatin1(VelmorImageProvider::kName);
    if (engine->imageProvider(name)) engine->removeImageProvider(name);
    engine->addImageProvider(name, new VelmorImageProvider(m_parts.images));
}

ShellContext* ShellContext::create(QQmlEngine* qmlEngine, QJSEngine*) {
    ShellContext* ctx = attached().value(qmlEngine);
    if (ctx) QJSEngine::setObjectOwnership(ctx, QJSEngine::CppOwnership);
    return ctx;
}

void ShellContext::onPendingConversation() {
    const std::optional<QString> id = m_parts.pendingConversation->value();
    if (!id || id->isEmpty()) return;
    if (m_parts.session && m_parts.session->signedIn())
        m_router->go(QStringLiteral("/chats/") + QString::fromUtf8(QUrl::toPercentEncoding(*id)));
    m_parts.pendingConversation->set(std::nullopt);
}

void ShellContext::watchWindow(QQuickWindow* window) {
    m_window = window;
    if (!window) return;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &ShellContext::updateForeground);
    connect(window, &QWindow::visibilityChanged, this, &ShellContext::updateForeground);
    connect(
        window, &QQuickWindow::frameSwapped, this,
        [this] {
            if (m_firstFrameSeen) return;
            m_firstFrameSeen = true;
            if (inTestEnvironment() || !m_parts.silentUpdateCheck) return;
            auto alive = m_alive;
            m_parts.clock->schedule(std::chrono::seconds(3), [this, alive] {
                // The shell may be gone by now (the root view went within the 3 s): nothing of it is read.
                if (!*alive) return;
                auto* quick = qobject_cast<QQuickWindow*>(m_window.data());
                if (!quick || !quick->contentItem() || quick->contentItem()->childItems().isEmpty()) return;
                m_parts.silentUpdateCheck();
            });
        },
        Qt::QueuedConnection);
}

bool inForeground(Qt::ApplicationState state, std::optional<QWindow::Visibility> window) {
    // Losing the focus (inactive) still counts as in the foreground; a minimised or hidden window
    // and a suspended application do not.
    if (state != Qt::ApplicationActive && state != Qt::ApplicationInactive) return false;
    return !window || (*window != QWindow::Minimized && *window != QWindow::Hidden);
}

void ShellContext::updateForeground() {
    Qt::ApplicationState state = Qt::ApplicationActive;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) state = app->applicationState();
    std::optional<QWindow::Visibility> window;
    if (m_window) window = m_window->visibility();
    ViewingConversation::setForeground(inForeground(state, window));
}

}  // namespace velmor
