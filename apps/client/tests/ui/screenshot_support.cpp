#include "screenshot_support.h"

#include "ui/velmor_router.h"

#include <QDir>
#include <QEventLoop>
#include <QQuickView>
#include <QTimer>

#include <cstdio>

namespace velmor::test {

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool loaded(QQuickView& view) {
    if (view.rootObject()) return true;
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return false;
}

bool startShell(QQuickView& view, ShellScope& shell, const QString& location, const QString& name) {
    StartupSteps steps;
    steps.apiBase = QStringLiteral("https://api.example.test");
    try {
        startApplication(view, steps, [&] { return shell.context(); });
    } catch (const std::exception& e) {
        if (name.isEmpty()) std::fprintf(stderr, "%s\n", e.what());
        else std::fprintf(stderr, "%s: %s\n", qPrintable(name), e.what());
        return false;
    }
    shell.context()->router()->go(location);
    return loaded(view);
}

QString shotFile(const QString& folder, const QString& name, bool dark, QSize size) {
    return QDir(folder).filePath(QStringLiteral("%1-%2-%3x%4.png")
                                     .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                     .arg(size.width())
                                     .arg(size.height()));
}

bool saveShot(const QImage& image, const QString& file) {
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

bool saveShot(QQuickView& view, const QString& folder, const QString& name, bool dark, QSize size) {
    return saveShot(view.grabWindow(), shotFile(folder, name, dark, size));
}

}  // namespace velmor::test
