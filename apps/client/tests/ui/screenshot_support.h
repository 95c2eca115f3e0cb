#pragma once

// What the screenshot tools share besides the quiet shell: the output folder, the looks each screen
// is drawn in, a quiet signed-in shell and a local data scope to draw over, waiting for the
// animations to end, and writing the window to a PNG file.
#include "shell_support.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/memory_secret_store.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QQuickItem;
class QQuickView;

namespace velmor {
class ProviderScope;
}

namespace velmor::test {

// Runs the event loop for `ms` milliseconds.
void settle(int ms);

// False, with the QML errors on stderr, when `view` shows nothing.
bool loaded(QQuickView& view);
// Starts `shell` in `view` at `location`; false, with the reason on stderr (after `name`, if any),
// when it cannot.
bool startShell(QQuickView& view, ShellScope& shell, const QString& location, const QString& name = {});

// The item under `root` (itself included) whose objectName is `name`, or null.
QQuickItem* findItem(QQuickItem* root, const QString& name);

// The folder named by the first argument, made if it is missing; empty, with the usage (the folder,
// then `more`) on stderr, when there is no argument.
QString outputFolder(int argc, char** argv, const char* more = "");
// Calls `shoot` in every look a screen is looked at in: light and dark, each at 1280 × 720 and
// 800 × 720. True when every call was; a failed call does not stop the others.
bool eachLook(const std::function<bool(bool dark, QSize size)>& shoot);
// Calls `shoot(name, shot, dark, size)` for every named shot in every look, the looks outermost.
template <typename Shot, typename Shoot>
bool eachShot(const std::vector<std::pair<QString, Shot>>& shots, Shoot shoot) {
    return eachLook([&](bool dark, QSize size) {
        bool all = true;
        for (const auto& [name, shot] : shots) all = shoot(name, shot, dark, size) && all;
        return all;
    });
}
ThemeModeController::Mode themeFor(bool dark);

// A signed-in shell past the first-run welcome, in the light or dark theme, over `services` (quiet
// ones when null); `prepare` fills its store first.
struct QuietShell {
    explicit QuietShell(bool dark, const std::function<void(MemorySecretStore&)>& prepare = {},
                        ShellServices* services = nullptr);
    MemorySecretStore store;
    SettableSessionStateSource session{SessionStateSource::Form::SignedIn};
    QuietServices services;
    std::unique_ptr<ShellScope> scope;
};

// The app's data scope over a new SQLite file in a folder of its own; its secrets in memory.
struct LocalProviders {
    explicit LocalProviders(const QString& apiBase = QStringLiteral("https://api.example.test"));
    ~LocalProviders();
    ProviderScope& operator*() const { return *scope; }
    ProviderScope* operator->() const { return scope.get(); }
    QTemporaryDir folder;
    MemorySecretStore secrets;
    std::unique_ptr<ProviderScope> scope;
};

// What the tools over the local service start with: the signal library set up, the service, a
// folder for the run's devices and a tag (the process id) that makes the run's account names its own.
struct SignalReady {
    SignalReady();
};
struct ServiceRun : SignalReady {
    ServiceRun();
    DevService service;
    QTemporaryDir work;
    QString tag;
};

// <folder>/<name>-<light|dark>-<width>x<height>.png
QString shotFile(const QString& folder, const QString& name, bool dark, QSize size);
// Writes `image` to `file` and prints the path; false, with a line on stderr, when it cannot.
bool saveShot(const QImage& image, const QString& file);
// The window as it is now.
bool saveShot(QQuickView& view, const QString& folder, const QString& name, bool dark, QSize size);

}  // namespace velmor::test
