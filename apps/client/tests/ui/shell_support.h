#pragma once

// The shell's test services and the setup of the Qt Quick test programs.
#include "ui/app_startup.h"
#include "common/shell_services.h"

#include <QObject>
#include <QStringList>

#include <functional>

class QQmlEngine;

namespace velmor::test {

// Shell services that do nothing: no clipboard, no browser, no file picker.
class QuietServices final : public ShellServices {
public:
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return std::nullopt; }
};

// Shell services that keep what the screens asked of them: the copied texts, the links, the
// transient messages and the selection clicks.
class RecordingServices final : public ShellServices {
    Q_OBJECT
public:
    RecordingServices();
    int clicks = 0;
    QStringList messages;
    QStringList copied;
    QStringList opened;  // the links asked for (none opens)
    // The extensions each file picker was opened with (the person cancels every one).
    QList<QStringList> picks;
    void copyText(const QString& text) override { copied << text; }
    bool openUrl(const QString& url) override {
        opened << url;
        return false;
    }
    void selectionClick() override { ++clicks; }
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList extensions) override {
        picks << extensions;
        co_return std::nullopt;
    }
};

// A shell over `session`, `services` and `store`, whose first-run key is `welcomeKey`.
ShellScope::Options shellOptions(SessionStateSource& session, ShellServices& services, VelmorSecretStore& store,
                                 const QString& welcomeKey = QStringLiteral("seen"));

// The setup of a Qt Quick test program: the UI test mode, the UI bindings, and one fixture per
// test file's engine, seen by QML under `name`.
class QuickTestSetup : public QObject {
    Q_OBJECT
public:
    using MakeFixture = std::function<QObject*(QQmlEngine*)>;
    QuickTestSetup(QString name, MakeFixture make, std::function<void()> beforeAll = {});

public slots:
    void applicationAvailable();
    void qmlEngineAvailable(QQmlEngine* engine);

private:
    QString m_name;
    MakeFixture m_make;
    std::function<void()> m_beforeAll;
};

}  // namespace velmor::test
