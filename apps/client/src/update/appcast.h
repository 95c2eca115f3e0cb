#pragma once

#include "velmor/domain/text.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace velmor {

// The newest release as the appcast names it.
struct AppcastRelease {
    QString version;
    qint64 build = 0;
    QString url;
    QString sha256;  // lower case, 64 characters
    std::optional<QString> notes;

    // Fails with FormatError("Invalid appcast") on a missing or broken value, and on a value of
    // another kind under a text key.
    static AppcastRelease fromJson(const OrderedJson& object);
};

// The running program's version text and build number.
struct InstalledVersion {
    QString version;
    qint64 build = 0;
    // The build's own; a build number that is not an integer counts as 0.
    static InstalledVersion ofThisBuild();
};

// Negative, 0 or positive as `a` is lower than, equal to or higher than `b`.
int compareSemver(const QString& a, const QString& b);
bool isNewerRelease(const InstalledVersion& installed, const AppcastRelease& release);

// https, a host, and the host (lower case) in `allowedHosts`.
bool updateUrlAllowed(const QUrl& address, const QSet<QString>& allowedHosts);
// The hosts of a comma-separated setting, trimmed and lower-cased; blanks dropped.
QSet<QString> parseAllowedHosts(const QString& setting);

// An integer written as a JSON number or as text; none for anything else or out of range.
std::optional<qint64> integerOfJson(const OrderedJson& value);

}  // namespace velmor
