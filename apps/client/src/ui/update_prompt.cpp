#include "ui/update_prompt.h"

#include "ui/shell_context.h"

#include <QCoroFuture>
#include <QHash>
#include <QJSEngine>
#include <QQmlEngine>

namespace velmor {

UpdatePromptController::UpdatePromptController(ShellServices* services, MakeUpdater makeUpdater,
                                               std::function<bool()> inTestRun, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_makeUpdater(std::move(makeUpdater)),
      m_inTestRun(inTestRun ? std::move(inTestRun) : std::function<bool()>(&inTestEnvironment)) {}

UpdatePromptController::~UpdatePromptController() {
    *m_alive = false;
    if (m_answer) {
        m_answer->addResult(false);
        m_answer->finish();
    }
}

QString UpdatePromptController::dialogText() const {
    if (!m_release) return {};
    if (m_release->notes) return *m_release->notes;
    return QStringLiteral("Version ") + m_release->version + QStringLiteral(" is ready. Velmor will close, install, then reopen.");
}

void UpdatePromptController::message(const QString& text) {
    if (m_services) m_services->showMessage(text);
}

QCoro::Task<void> UpdatePromptController::checkForAppUpdate(bool personStarted) {
    if (m_inTestRun()) co_return;
    const auto alive = m_alive;
    ++m_checks;
    emit changed();
    std::optional<AppcastRelease> release;
    std::shared_ptr<AppUpdater> updater;
    bool failed = false;
    try {
        updater = m_makeUpdater();
        auto peeking = updater->peekIfNewer(personStarted);
        release = co_await peeking;
    } catch (...) {
        failed = true;
    }
    if (!*alive) co_return;
    --m_checks;
    emit changed();
    if (failed) {
        if (personStarted) message(QStringLiteral("Couldn’t check for updates."));
        co_return;
    }
    if (!release) {
        if (personStarted) message(QStringLiteral("You’re on the latest version."));
        co_return;
    }
    auto prompting = promptAndInstall(std::move(*release), std::move(updater));
    co_await prompting;
}

void UpdatePromptController::answer(bool update) {
    if (!m_release) return;
    m_release.reset();
    emit changed();
    // The waiting check goes on from the event loop, never inside this call.
    if (auto promise = std::move(m_answer)) {
        promise->addResult(update);
        promise->finish();
    }
}

QCoro::Task<void> UpdatePromptController::promptAndInstall(AppcastRelease release, std::shared_ptr<AppUpdater> updater) {
    const auto alive = m_alive;
    // A newer question takes the place of one still open; that one counts as no.
    if (m_release) answer(false);
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> answering = promise->future();
    m_answer = promise;
    m_release = release;
    emit changed();
    co_await answering;
    if (!*alive || answering.resultCount() == 0 || !answering.result()) co_return;
    message(QStringLiteral("Downloading update…"));
    try {
        auto installing = updater->downloadAndInstall(release);
        co_await installing;
    } catch (...) {
        if (!*alive) co_return;
        message(QStringLiteral("Couldn’t install the update. Try again later."));
    }
}

namespace {
QHash<QQmlEngine*, UpdatesContext*>& attached() {
    static QHash<QQmlEngine*, UpdatesContext*> map;
    return map;
}
}  // namespace

UpdatesContext::UpdatesContext(UpdatePromptController* controller, QObject* parent)
    : QObject(parent), m_controller(controller) {}

UpdatesContext::~UpdatesContext() {
    if (m_engine) attached().remove(m_engine);
}

void UpdatesContext::attach(QQmlEngine* engine) {
    m_engine = engine;
    attached().insert(engine, this);
}

UpdatesContext* UpdatesContext::create(QQmlEngine* qmlEngine, QJSEngine*) {
    UpdatesContext* ctx = attached().value(qmlEngine);
    // An engine without updates (a test of another screen) gets an empty one.
    if (!ctx) {
        ctx = new UpdatesContext(nullptr, qmlEngine);
        ctx->attach(qmlEngine);
    }
    QJSEngine::setObjectOwnership(ctx, QJSEngine::CppOwnership);
    return ctx;
}

}  // namespace velmor
