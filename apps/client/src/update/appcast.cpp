#include "update/appcast.h"

#include "velmor/build_settings.h"
#include "velmor/domain/errors.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace velmor {

namespace {

[[noreturn]] void invalid() { throw FormatError(QStringLiteral("Invalid appcast")); }

// A text value when present; a value of another kind is a type error.
std::optional<QString> textOf(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) invalid();
    return fromStd(it->get<std::string>()).trimmed();
}

std::optional<qint64> integerText(const QString& text) {
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

qint64 buildOf(const OrderedJson& object) {
    const auto it = object.find("build");
    return it == object.end() ? 0 : integerOfJson(*it).value_or(0);
}

// The integer pieces of a version text, cut at the first "-" or "+".
QList<qint64> versionPieces(const QString& text) {
    QString core = text;
    const qsizetype cut = core.indexOf(QRegularExpression(QStringLiteral("[-+]")));
    if (cut >= 0) core.truncate(cut);
    QList<qint64> pieces;
    for (const QString& piece : core.split(QLatin1Char('.'))) pieces.append(integerText(piece).value_or(0));
    return pieces;
}

}  // namespace

std::optional<qint64> integerOfJson(const OrderedJson& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
            return static_cast<qint64>(u);
        }
        return value.get<std::int64_t>();
    }
    // The text form of the value: a string as it is, anything else as JSON text (42.0 stays a
    // fraction and is no integer).
    return integerText(value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump()));
}

AppcastRelease AppcastRelease::fromJson(const OrderedJson& object) {
    if (!object.is_object()) invalid();
    AppcastRelease release;
    const auto version = textOf(object, "version");
    if (!version || version->isEmpty()) invalid();
    release.version = *version;
    release.build = buildOf(object);
    const auto url = textOf(object, "url");
    if (!url || url->isEmpty()) invalid();
    release.url = *url;
    const auto sha = textOf(object, "sha256");
    if (!sha || sha->size() != 64) invalid();
    release.sha256 = sha->toLower();
    const auto notes = textOf(object, "notes");
    if (notes && !notes->isEmpty()) release.notes = *notes;
    return release;
}

InstalledVersion InstalledVersion::ofThisBuild() {
    InstalledVersion v;
    v.version = QString::fromUtf8(build::kVersion);
    v.build = integerText(QString::fromUtf8(build::kBuildNumber)).value_or(0);
    return v;
}

int compareSemver(const QString& a, const QString& b) {
    const QList<qint64> x = versionPieces(a);
    const QList<qint64> y = versionPieces(b);
    const qsizetype n = std::max(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 p = i < x.size() ? x[i] : 0;
        const qint64 q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

bool isNewerRelease(const InstalledVersion& installed, const AppcastRelease& release) {
    if (installed.build != release.build) return release.build > installed.build;
    return compareSemver(release.version, installed.version) > 0;
}

bool updateUrlAllowed(const QUrl& address, const QSet<QString>& allowedHosts) {
    if (!address.isValid() || address.scheme() != QLatin1String("https")) return false;
    const QString host = address.host().toLower();
    return !host.isEmpty() && allowedHosts.contains(host);
}

QSet<QString> parseAllowedHosts(const QString& setting) {
    QSet<QString> hosts;
    for (const QString& part : setting.split(QLatin1Char(','))) {
        const QString host = part.trimmed().toLower();
        if (!host.isEmpty()) hosts.insert(host);
    }
    return hosts;
}

}  // namespace velmor
