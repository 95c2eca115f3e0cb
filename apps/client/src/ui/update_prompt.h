#pragma once

#include "common/shell_services.h"
#include "update/app_updater.h"

#include <QObject>
#include <QPromise>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace velmor {

// The update check for the shell: the silent one after start and the one the person asks for,
// the consent dialog, and the install after consent. Messages go to the shell's transient bar.
class UpdatePromptController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY changed)
    Q_PROPERTY(QString dialogTitle READ dialogTitle CONSTANT)
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)

public:
    // Makes a new updater for each check.
    using MakeUpdater = std::function<std::shared_ptr<AppUpdater>()>;

    UpdatePromptController(ShellServices* services, MakeUpdater makeUpdater, std::function<bool()> inTestRun = {},
                           QObject* parent = nullptr);
    ~UpdatePromptController() override;

    bool dialogOpen() const { return m_release.has_value(); }
    QString dialogTitle() const { return QStringLiteral("Update Velmor?"); }
    QString dialogText() const;
    bool checking() const { return m_checks > 0; }

    // `checkForAppUpdate`: a person-started check ignores the daily throttle and says how it ended.
    QCoro::Task<void> checkForAppUpdate(bool personStarted);
    Q_INVOKABLE void checkForUpdates() { QCoro::connect(checkForAppUpdate(true), this, [] {}); }
    void silentCheck() { QCoro::connect(checkForAppUpdate(false), this, [] {}); }

    // The dialog's answer; dismissing it counts as no.
    Q_INVOKABLE void answer(bool update);

    // Shows the dialog for `release` and installs on consent (`promptAndInstallUpdate`).
    QCoro::Task<void> promptAndInstall(AppcastRelease release, std::shared_ptr<AppUpdater> updater);

signals:
    void changed();

private:
    void message(const QString& text);

    ShellServices* m_services;
    MakeUpdater m_makeUpdater;
    std::function<bool()> m_inTestRun;
    std::optional<AppcastRelease> m_release;
    int m_checks = 0;
    std::shared_ptr<QPromise<bool>> m_answer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// What the update QML reads, one per engine: the singleton `Updates`.
class UpdatesContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Updates)
    QML_SINGLETON
    Q_PROPERTY(velmor::UpdatePromptController* controller READ controller CONSTANT)

public:
    explicit UpdatesContext(UpdatePromptController* controller, QObject* parent = nullptr);
    ~UpdatesContext() override;
    UpdatePromptController* controller() const { return m_controller; }

    void attach(QQmlEngine* engine);
    static UpdatesContext* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

private:
    UpdatePromptController* m_controller;
    QQmlEngine* m_engine = nullptr;
};

}  // namespace velmor
