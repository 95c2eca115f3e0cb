#pragma once

#include "network/http_client.h"
#include "update/appcast.h"
#include "velmor/domain/clock.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

// Starts the verified installer detached; false when it could not be started.
using InstallerStarter = std::function<bool(const QString& program, const QStringList& arguments)>;

struct AppUpdaterConfig {
    QUrl feed;                  // none: the build's
    QSet<QString> allowedHosts;  // empty: the build's
    QString stampFile;          // empty: "update_check.json" in the application-support folder
    QString downloadFolder;     // empty: a folder of this user's own in the temporary folder
    std::optional<InstalledVersion> installed;  // none: this build's
    InstallerStarter startInstaller;            // none: the platform's
    std::shared_ptr<Clock> clock;
    HttpTimeouts timeouts{std::chrono::seconds(15), std::chrono::seconds(15), std::chrono::seconds(30),
                          std::chrono::minutes(30)};
    qint64 maxFeedBytes = 256 * 1024;
    qint64 maxPackageBytes = 1024LL * 1024 * 1024;
    // Whether a check is a test run of the UI (then it does nothing).
    std::function<bool()> inTestRun;
};

// One check (and install) of an update from the appcast.
class AppUpdater {
public:
    explicit AppUpdater(AppUpdaterConfig config = {});
    ~AppUpdater();

    // The release when it is newer than this build; none when not due (and not forced), in a test
    // run, or when nothing newer exists. Fails on any problem with the feed.
    QCoro::Task<std::optional<AppcastRelease>> peekIfNewer(bool force);
    InstalledVersion installed() const;
    QCoro::Task<AppcastRelease> fetchFeed();
    // Downloads into a private folder (owner-only, the file created new, never through a link),
    // hashing as it streams; a mismatch or any failure deletes the file. Then starts the installer
    // with "/SILENT", "/NORESTART", "/CLOSEAPPLICATIONS". One install at a time in the process.
    QCoro::Task<void> downloadAndInstall(AppcastRelease release);

    // Whether the daily check is due now (a missing or broken stamp, a day or more since, or a stamp
    // more than a day ahead of the clock).
    bool due() const;
    const QString& stampFile() const { return m_config.stampFile; }
    // The installer file for `release` (in the download folder).
    QString installerPath(const AppcastRelease& release) const;

    static QStringList installerArguments();

private:
    void touch() const;

    AppUpdaterConfig m_config;
};

}  // namespace velmor
