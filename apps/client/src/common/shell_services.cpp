/*
 * Gives the application the desktop's clipboard, URL opening, standard folders and a file picker.
 * The picker is split in two: pickFile emits a numbered request and suspends, and whoever shows
 * the dialog answers through completeFilePick with the same number. Answers are kept in m_answers
 * until their coroutine collects them, so several picks can be open together.
 */
#include "common/shell_services.h"

#include "common/error_sentences.h"
#include "velmor/domain/errors.h"

#include <QClipboard>
#include <QCoroSignal>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QPointer>
#include <QStandardPaths>

namespace velmor {

void DesktopShellServices::copyText(const QString& text) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

bool DesktopShellServices::openUrl(const QString& url) {
    // StrictMode turns malformed text into an invalid URL instead of repairing it.
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

QString DesktopShellServices::standardFolder(Folder folder) const {
    switch (folder) {
    case Folder::Documents: return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case Folder::Downloads: return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    case Folder::AppData: return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    case Folder::Temp: return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    }
    return {};
}

namespace {

// Given extensions take precedence over the type's own list: " .png" and "jpg" become "Files
// (*.png *.jpg)", and a lone "." is dropped. Any without extensions yields an empty list, meaning
// no filter.
QStringList nameFiltersFor(ShellServices::FileType type, const QStringList& extensions) {
    QStringList patterns;
    for (const QString& e : extensions) {
        QString clean = e.trimmed();
        while (clean.startsWith(QLatin1Char('.'))) clean.remove(0, 1);
        if (!clean.isEmpty()) patterns << QStringLiteral("*.") + clean;
    }
    if (patterns.isEmpty()) {
        switch (type) {
        case ShellServices::FileType::Image:
            patterns << QStringLiteral("*.png *.jpg *.jpeg *.gif *.webp *.bmp");
            break;
        case ShellServices::FileType::Media:
            patterns << QStringLiteral("*.png *.jpg *.jpeg *.gif *.webp *.mp4 *.mov *.webm *.mp3 *.m4a *.ogg");
            break;
        case ShellServices::FileType::Any: break;
        }
    }
    if (patterns.isEmpty()) return {};
    return {QStringLiteral("Files (%1)").arg(patterns.join(QLatin1Char(' ')))};
}

}  // namespace

QCoro::Task<std::optional<PickedFile>> DesktopShellServices::pickFile(FileType type, QStringList allowedExtensions) {
    // With no listener nobody could ever answer, and the wait below would not end.
    if (!isSignalConnected(QMetaMethod::fromSignal(&DesktopShellServices::filePickRequested)))
        throw UnsupportedError(QStringLiteral("no file picker"));
    QPointer<DesktopShellServices> self(this);
    const int id = m_nextRequest++;
    emit filePickRequested(id, nameFiltersFor(type, allowedExtensions));
    // The signal fires for every request, so each wake-up looks for its own id: an answer to 4
    // wakes the wait for 3, which suspends again. An answer given during the emit above is already
    // stored, and the loop is skipped. Testing self first keeps a destroyed object's members from
    // being read.
    while (self && !m_answers.contains(id)) {
        auto done = qCoro(this, &DesktopShellServices::filePickDone);
        co_await done;
    }
    if (!self) throw StateError(QStringLiteral("file picker closed"));
    const Answer answer = m_answers[id];
    m_answers.erase(id);
    // The error is tested before the URL, since a failed pick may carry no URL either; an empty
    // URL without an error means nothing was chosen.
    if (!answer.error.isEmpty()) throw StateError(answer.error);
    if (answer.url.isEmpty()) co_return std::nullopt;
    const QString path = answer.url.isLocalFile() ? answer.url.toLocalFile() : answer.url.toString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Couldn\u2019t read the file."));
    PickedFile picked{QFileInfo(path).fileName(), path, file.readAll()};
    co_return picked;
}

void DesktopShellServices::completeFilePick(int requestId, const QUrl& url, const QString& error) {
    // Stored before the signal, because a waiting coroutine may resume inside the emit and look
    // for it at once.
    m_answers[requestId] = Answer{url, error};
    emit filePickDone(requestId);
}

QCoro::Task<std::optional<PickedFile>> pickFilesIgnoringCancel(ShellServices& services, ShellServices::FileType type,
                                                               QStringList allowedExtensions) {
    std::exception_ptr failure;
    try {
        auto pick = services.pickFile(type, std::move(allowedExtensions));
        co_return co_await pick;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only with an exception in hand, as the try block returns otherwise. A cancellation
    // becomes the same empty result as choosing nothing; other failures keep their original type.
    if (isUserCancellation(failure)) co_return std::nullopt;
    std::rethrow_exception(failure);
}

}  // namespace velmor
