#pragma once

#include <QString>

class QObject;
class QQmlEngine;

namespace velmor {

class ShellServices;
class ThemeModeController;

// What a screen takes from the shell of its QML engine: its platform services, the theme mode it
// follows and a way to go to a location. The shell implements it and provides itself to its engine
// before any screen loads, so screens never reach up into the shell itself.
class ScreenShell {
public:
    virtual ~ScreenShell() = default;
    virtual ShellServices* services() const = 0;
    virtual ThemeModeController* themeMode() const = 0;
    virtual void go(const QString& location) = 0;
    // The shell as an object: a guard for work that outlives a screen, and a key that lives as long.
    virtual QObject* shellObject() = 0;
};

void provideScreenShell(QQmlEngine* engine, ScreenShell* shell);
// Null when the engine has no shell (a screen under test without one).
ScreenShell* screenShellOf(QQmlEngine* engine);
ScreenShell* screenShellOf(const QObject* qmlObject);

}  // namespace velmor
