#include "features/common/screen_shell.h"

#include <QHash>
#include <QObject>
#include <QQmlEngine>

namespace velmor {

namespace {
QHash<const QQmlEngine*, ScreenShell*>& provided() {
    static QHash<const QQmlEngine*, ScreenShell*> map;
    return map;
}
}  // namespace

void provideScreenShell(QQmlEngine* engine, ScreenShell* shell) {
    if (!engine) return;
    if (!shell) {
        provided().remove(engine);
        return;
    }
    const bool first = !provided().contains(engine);
    provided().insert(engine, shell);
    if (first) QObject::connect(engine, &QObject::destroyed, [engine] { provided().remove(engine); });
    // A shell that goes first takes its entry with it.
    QObject::connect(shell->shellObject(), &QObject::destroyed, engine, [engine, shell] {
        if (provided().value(engine) == shell) provided().remove(engine);
    });
}

ScreenShell* screenShellOf(QQmlEngine* engine) { return engine ? provided().value(engine) : nullptr; }

ScreenShell* screenShellOf(const QObject* qmlObject) {
    return qmlObject ? screenShellOf(qmlEngine(qmlObject)) : nullptr;
}

}  // namespace velmor
