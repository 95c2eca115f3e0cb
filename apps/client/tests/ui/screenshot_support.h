#pragma once

// What the screenshot tools share besides the quiet shell: waiting for the animations to end, and
// writing the window to a PNG file.
#include "shell_support.h"

#include <QImage>
#include <QSize>
#include <QString>

class QQuickView;

namespace velmor::test {

// Runs the event loop for `ms` milliseconds.
void settle(int ms);

// False, with the QML errors on stderr, when `view` shows nothing.
bool loaded(QQuickView& view);
// Starts `shell` in `view` at `location`; false, with the reason on stderr (after `name`, if any),
// when it cannot.
bool startShell(QQuickView& view, ShellScope& shell, const QString& location, const QString& name = {});

// <folder>/<name>-<light|dark>-<width>x<height>.png
QString shotFile(const QString& folder, const QString& name, bool dark, QSize size);
// Writes `image` to `file` and prints the path; false, with a line on stderr, when it cannot.
bool saveShot(const QImage& image, const QString& file);
// The window as it is now.
bool saveShot(QQuickView& view, const QString& folder, const QString& name, bool dark, QSize size);

}  // namespace velmor::test
