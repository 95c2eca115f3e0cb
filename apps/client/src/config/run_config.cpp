#include "config/run_config.h"

#include "velmor/build_settings.h"
#include "velmor/domain/errors.h"

#include <QDir>
#include <QStandardPaths>
#include <QUrl>

namespace velmor {

namespace {
const QString kDefaultProfile = QStringLiteral("default");
}

QString kApiBase() { return QString::fromUtf8(build::kApiBase); }
QString kOAuthClientId() { return QString::fromUtf8(build::kOAuthClientId); }
QString kSupportEmail() { return QString::fromUtf8(build::kSupportEmail); }

void assertReleaseApiBase() { assertReleaseApiBase(kApiBase()); }

void assertReleaseApiBase(const QString& apiBase) {
    const QUrl url(apiBase, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw StateError(QStringLiteral("Release VELMOR_API_BASE must be an https URL"));
}

QString devProfileFrom(const QString& environmentValue) {
    const QString p = environmentValue.trimmed();
    return p.isEmpty() ? kDefaultProfile : p;
}

QString kDevProfile() {
    static const QString profile = devProfileFrom(qEnvironmentVariable("VELMOR_PROFILE"));
    return profile;
}

QString profileKey(const QString& key) { return profileKey(key, kDevProfile()); }

QString profileKey(const QString& key, const QString& profile) {
    if (profile == kDefaultProfile) return key;
    return key + QLatin1Char('.') + profile;
}

QString profileDbFileName(const QString& name) { return profileDbFileName(name, kDevProfile()); }

QString profileDbFileName(const QString& name, const QString& profile) {
    if (profile == kDefaultProfile) return name;
    QString cleaned = profile;
    for (QChar& c : cleaned) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok) c = QLatin1Char('_');
    }
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) return name.left(dot) + QLatin1Char('_') + cleaned + name.mid(dot);
    return name + QLatin1Char('_') + cleaned;
}

QString appSupportDir() {
    // Qt's AppDataLocation is <data home>/<organisation>/<application>: the maker's folder Lumeno/Velmor.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty()) dir = QDir::home().filePath(QStringLiteral(".velmor"));
    QDir().mkpath(dir);
    return dir;
}

}  // namespace velmor
