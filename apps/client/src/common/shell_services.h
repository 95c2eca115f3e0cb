#pragma once

#include <QCoroTask>
#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <optional>

namespace velmor {

// A file the person picked, read into memory.
struct PickedFile {
    QString name;
    QString path;
    QByteArray bytes;
};

// The platform services screens use: clipboard, URL launcher, file picker, standard folders, the
// transient bar and the selection click (which a desktop does not have).
class ShellServices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")

public:
    enum class FileType { Any, Image, Media };
    Q_ENUM(FileType)
    enum class Folder { Documents, Downloads, AppData, Temp };
    Q_ENUM(Folder)

    using QObject::QObject;

    Q_INVOKABLE virtual void copyText(const QString& text) = 0;
    // False when no program took the URL.
    Q_INVOKABLE virtual bool openUrl(const QString& url) = 0;
    Q_INVOKABLE virtual void selectionClick() = 0;
    virtual QString standardFolder(Folder folder) const = 0;
    // Nothing when the picker was closed without a choice.
    virtual QCoro::Task<std::optional<PickedFile>> pickFile(FileType type, QStringList allowedExtensions) = 0;

    // One sentence in the transient bar.
    Q_INVOKABLE void showMessage(const QString& text) { emit transientMessage(text); }

signals:
    void transientMessage(const QString& text);
};

// The desktop's services. The file picker is the root view's dialog: a pick is asked for with
// `filePickRequested` and answered with `completeFilePick`.
class DesktopShellServices : public ShellServices {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")

public:
    using ShellServices::ShellServices;

    void copyText(const QString& text) override;
    bool openUrl(const QString& url) override;
    void selectionClick() override {}
    QString standardFolder(Folder folder) const override;
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType type, QStringList allowedExtensions) override;

    // `url` empty: closed without a choice; `error` not empty: the dialog failed.
    Q_INVOKABLE void completeFilePick(int requestId, const QUrl& url, const QString& error = {});

signals:
    void filePickRequested(int requestId, const QStringList& nameFilters);
    void filePickDone(int requestId);

private:
    struct Answer {
        QUrl url;
        QString error;
    };
    int m_nextRequest = 1;
    std::map<int, Answer> m_answers;
};

// The picker's result; a failure that only says the person cancelled gives nothing as well.
QCoro::Task<std::optional<PickedFile>> pickFilesIgnoringCancel(ShellServices& services, ShellServices::FileType type,
                                                               QStringList allowedExtensions = {});

}  // namespace velmor
