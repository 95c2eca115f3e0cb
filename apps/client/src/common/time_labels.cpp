#include "common/time_labels.h"

#include <array>
#include <cmath>

namespace velmor {

namespace {

QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

QString clockLabel(const QDateTime& local) {
    return twoDigits(local.time().hour()) + QLatin1Char(':') + twoDigits(local.time().minute());
}

// Whole seconds from `time` to `now`, truncated toward zero.
qint64 secondsBetween(const QDateTime& time, const QDateTime& now) {
    const qint64 ms = now.toMSecsSinceEpoch() - time.toMSecsSinceEpoch();
    return ms / 1000;
}

QString shortWeekday(int dayOfWeek) {
    static const std::array<const char*, 7> names = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return QString::fromLatin1(names[static_cast<std::size_t>(dayOfWeek - 1)]);
}

QString longWeekday(int dayOfWeek) {
    static const std::array<const char*, 7> names = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};
    return QString::fromLatin1(names[static_cast<std::size_t>(dayOfWeek - 1)]);
}

}  // namespace

QString relativeTime(const QDateTime& time) {
    return relativeTime(time, QDateTime::currentDateTime());
}

QString relativeTime(const QDateTime& time, const QDateTime& now, const QTimeZone& zone) {
    const qint64 d = secondsBetween(time, now);
    if (d < 45) return QStringLiteral("now");
    if (d < 60 * 60) return QString::number(d / 60) + QLatin1Char('m');
    const QDateTime localTime = time.toTimeZone(zone);
    const QDateTime localNow = now.toTimeZone(zone);
    if (d < 24 * 60 * 60 && localTime.date().day() == localNow.date().day()) return clockLabel(localTime);
    if (d < 7 * 24 * 60 * 60) return shortWeekday(localTime.date().dayOfWeek());
    return QString::number(localTime.date().month()) + QLatin1Char('/') + QString::number(localTime.date().day());
}

QString messageDayLabel(const QDateTime& time) { return messageDayLabel(time, QDateTime::currentDateTime()); }

QString messageDayLabel(const QDateTime& time, const QDateTime& now, const QTimeZone& zone) {
    // Calendar days, not 24-hour spans, so a daylight-saving change does not shift the label.
    const QDate day = time.toTimeZone(zone).date();
    const qint64 n = day.daysTo(now.toTimeZone(zone).date());
    if (n == 0) return QStringLiteral("Today");
    if (n == 1) return QStringLiteral("Yesterday");
    if (n >= 2 && n <= 6) return longWeekday(day.dayOfWeek());
    return QStringLiteral("%1/%2/%3").arg(day.month()).arg(day.day()).arg(day.year(), 4, 10, QLatin1Char('0'));
}

QString bubbleTime(const QDateTime& time, const QTimeZone& zone) { return clockLabel(time.toTimeZone(zone)); }

QString lastSeenLabel(const QDateTime& time) { return lastSeenLabel(time, QDateTime::currentDateTime()); }

QString lastSeenLabel(const QDateTime& time, const QDateTime& now, const QTimeZone& zone) {
    const qint64 d = secondsBetween(time, now);
    if (d < 90) return QStringLiteral("just now");
    if (d < 60 * 60) return QString::number(d / 60) + QStringLiteral("m ago");
    if (d < 24 * 60 * 60) return QString::number(d / 3600) + QStringLiteral("h ago");
    const qint64 days = d / (24 * 60 * 60);
    if (days <= 6) return QString::number(days) + QStringLiteral("d ago");
    return relativeTime(time, now, zone);
}

bool sameCalendarDay(const QDateTime& a, const QDateTime& b, const QTimeZone& zone) {
    return a.toTimeZone(zone).date() == b.toTimeZone(zone).date();
}

}  // namespace velmor
