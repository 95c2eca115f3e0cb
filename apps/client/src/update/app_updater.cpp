#include "update/app_updater.h"

#include "config/run_config.h"
#include "update/update_fetch.h"
#include "velmor/build_settings.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"
#include "velmor/platform/installer_start.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor {

namespace {

constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

// One install at a time in the process: two checks may overlap, the installer file is shared.
bool& installing() {
    static bool flag = false;
    return flag;
}

QString defaultDownloadFolder() {
#ifdef Q_OS_UNIX
    return QDir(QDir::tempPath()).filePath(QStringLiteral("velmor-update-%1").arg(::geteuid()));
#else
    return QDir(QDir::tempPath()).filePath(QStringLiteral("velmor-update"));
#endif
}

// Opens `name` in `folder` as a new file of this user's only: the folder is made owner-only (and
// must be a real folder of this user, not a link), an earlier file of that name is removed, and the
// file is created exclusively without following a link.
std::unique_ptr<QFile> createPrivateFile(const QString& folder, const QString& name) {
    const auto refuse = [] { return StateError(QStringLiteral("Could not prepare the update folder")); };
#ifdef Q_OS_UNIX
    const QByteArray dir = QFile::encodeName(folder);
    const QByteArray file = QFile::encodeName(name);
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) throw refuse();
    const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) throw refuse();
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 0777) != 0700 && ::fchmod(dirFd, 0700) != 0)) {
        ::close(dirFd);
        throw refuse();
    }
    if (::unlinkat(dirFd, file.constData(), 0) != 0 && errno != ENOENT) {
        ::close(dirFd);
        throw refuse();
    }
    const int fd = ::openat(dirFd, file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    ::close(dirFd);
    if (fd < 0) throw refuse();
    auto out = std::make_unique<QFile>();
    if (!out->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw refuse();
    }
    return out;
#else
    if (!QDir().mkpath(folder)) throw refuse();
    const QString path = QDir(folder).filePath(name);
    if (QFile::exists(path) && !QFile::remove(path)) throw refuse();
    auto out = std::make_unique<QFile>(path);
    if (!out->open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw refuse();
    return out;
#endif
}

}  // namespace

AppUpdater::AppUpdater(AppUpdaterConfig config) : m_config(std::move(config)) {
    if (m_config.feed.isEmpty()) m_config.feed = QUrl(QString::fromUtf8(build::kAppcastUrl));
    if (m_config.allowedHosts.isEmpty()) m_config.allowedHosts = parseAllowedHosts(QString::fromUtf8(build::kUpdateHosts));
    if (m_config.stampFile.isEmpty()) m_config.stampFile = QDir(appSupportDir()).filePath(QStringLiteral("update_check.json"));
    if (m_config.downloadFolder.isEmpty()) m_config.downloadFolder = defaultDownloadFolder();
    if (!m_config.startInstaller)
        m_config.startInstaller = [](const QString& program, const QStringList& arguments) {
            std::vector<std::string> args;
            for (const QString& a : arguments) args.push_back(a.toStdString());
            return platform::startInstallerDetached(std::filesystem::path(program.toStdU16String()), args);
        };
    if (!m_config.clock) m_config.clock = Clock::system();
}

AppUpdater::~AppUpdater() = default;

InstalledVersion AppUpdater::installed() const {
    return m_config.installed ? *m_config.installed : InstalledVersion::ofThisBuild();
}

QStringList AppUpdater::installerArguments() {
    return {QStringLiteral("/SILENT"), QStringLiteral("/NORESTART"), QStringLiteral("/CLOSEAPPLICATIONS")};
}

QString AppUpdater::installerPath(const AppcastRelease& release) const {
    return QDir(m_config.downloadFolder).filePath(QStringLiteral("Velmor-Setup-%1.exe").arg(release.build));
}

bool AppUpdater::due() const {
    QFile file(m_config.stampFile);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return true;
    const QByteArray bytes = file.read(4096);
    const std::optional<OrderedJson> stamp = parseJsonObject(bytes);
    if (!stamp) return true;
    const auto it = stamp->find("at");
    const qint64 at = it == stamp->end() ? 0 : integerOfJson(*it).value_or(0);
    const qint64 now = m_config.clock->now().toMSecsSinceEpoch();
    // A stamp from more than a day ahead is a clock that was wrong: it does not hold the check back.
    if (at - now > kDayMs) return true;
    return now - at >= kDayMs;
}

void AppUpdater::touch() const {
    QDir().mkpath(QFileInfo(m_config.stampFile).absolutePath());
    QSaveFile file(m_config.stampFile);
    if (!file.open(QIODevice::WriteOnly)) return;
    OrderedJson stamp = OrderedJson::object();
    stamp["at"] = m_config.clock->now().toMSecsSinceEpoch();
    file.write(toJsonBytes(stamp));
    file.commit();
}

QCoro::Task<std::optional<AppcastRelease>> AppUpdater::peekIfNewer(bool force) {
    if (m_config.inTestRun && m_config.inTestRun()) co_return std::nullopt;
    if (!force && !due()) co_return std::nullopt;
    const InstalledVersion current = installed();
    auto fetching = fetchFeed();
    AppcastRelease release = co_await fetching;
    touch();
    if (!isNewerRelease(current, release)) co_return std::nullopt;
    co_return release;
}

QCoro::Task<AppcastRelease> AppUpdater::fetchFeed() {
    if (!updateUrlAllowed(m_config.feed, m_config.allowedHosts))
        throw StateError(QStringLiteral("Update feed host is not allowed"));
    UpdateFetch fetch(m_config.allowedHosts, m_config.timeouts, m_config.clock);
    auto getting = fetch.getString(m_config.feed, m_config.maxFeedBytes);
    const QString text = co_await getting;
    const std::optional<OrderedJson> json = parseJsonObject(text.toUtf8());
    if (!json) throw FormatError(QStringLiteral("Invalid appcast"));
    AppcastRelease release = AppcastRelease::fromJson(*json);
    if (!updateUrlAllowed(QUrl(release.url), m_config.allowedHosts))
        throw StateError(QStringLiteral("Update package host is not allowed"));
    co_return release;
}

QCoro::Task<void> AppUpdater::downloadAndInstall(AppcastRelease release) {
    const QUrl url(release.url);
    if (!updateUrlAllowed(url, m_config.allowedHosts))
        throw StateError(QStringLiteral("Update package host is not allowed"));
    if (installing()) throw StateError(QStringLiteral("An update is already being installed"));
    installing() = true;
    struct Release {
        ~Release() { installing() = false; }
    } release_flag;

    const QString path = installerPath(release);
    std::shared_ptr<QFile> out = createPrivateFile(m_config.downloadFolder, QFileInfo(path).fileName());
    auto hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
    const auto discard = [out, path] {
        out->close();
        QFile::remove(path);
    };
    try {
        UpdateFetch fetch(m_config.allowedHosts, m_config.timeouts, m_config.clock);
        UpdateFetch::Sink sink = [out, hash](const QByteArray& piece) {
            hash->addData(piece);
            return out->write(piece) == piece.size();
        };
        auto downloading = fetch.download(url, std::move(sink), m_config.maxPackageBytes);
        co_await downloading;
        if (!out->flush()) throw StateError(QStringLiteral("Could not keep the download"));
        out->close();
        if (out->error() != QFileDevice::NoError) throw StateError(QStringLiteral("Could not keep the download"));
    } catch (...) {
        discard();
        throw;
    }
    const QString digest = QString::fromLatin1(hash->result().toHex());
    if (digest != release.sha256.toLower()) {
        discard();
        throw StateError(QStringLiteral("Installer hash mismatch"));
    }
    if (!m_config.startInstaller(path, installerArguments())) {
        discard();
        throw StateError(QStringLiteral("Could not start the installer"));
    }
}

}  // namespace velmor
