#pragma once

// What the screenshot tools share: a shell without the desktop's services, waiting for the
// animations to end, and writing the window to a PNG file.
#include "ui/app_startup.h"
#include "ui/shell_services.h"

#include <QImage>
#include <QSize>
#include <QString>

class QQuickView;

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

// Runs the event loop for `ms` milliseconds.
void settle(int ms);

// A shell over `session`, `services` and `store`, whose first-run key is "seen".
ShellScope::Options shellOptions(SessionStateSource& session, ShellServices& services, VelmorSecretStore& store);

// <folder>/<name>-<light|dark>-<width>x<height>.png
QString shotFile(const QString& folder, const QString& name, bool dark, QSize size);
// Writes `image` to `file` and prints the path; false, with a line on stderr, when it cannot.
bool saveShot(const QImage& image, const QString& file);
// The window as it is now.
bool saveShot(QQuickView& view, const QString& folder, const QString& name, bool dark, QSize size);

}  // namespace velmor::test
