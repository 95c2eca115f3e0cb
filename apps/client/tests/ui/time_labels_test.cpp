#include "common/time_labels.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

QDateTime at(const char* iso, const QTimeZone& zone) {
    QDateTime t = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
    t.setTimeZone(zone);
    return t;
}

const QTimeZone kBerlin("Europe/Berlin");
const QTimeZone kNewYork("America/New_York");
const QTimeZone kTokyo("Asia/Tokyo");
const QTimeZone kUtc = QTimeZone::utc();

TEST(RelativeTime, Table) {
    struct Case {
        qint64 secondsAgo;
        const char* now;  // local time in the zone
        QTimeZone zone;
        QString label;
    };
    const std::vector<Case> cases = {
        {0, "2026-03-10T12:00:00", kBerlin, QStringLiteral("now")},
        {-3600, "2026-03-10T12:00:00", kBerlin, QStringLiteral("now")},  // in the future
        {44, "2026-03-10T12:00:00", kBerlin, QStringLiteral("now")},
        {45, "2026-03-10T12:00:00", kBerlin, QStringLiteral("0m")},
        {59, "2026-03-10T12:00:00", kBerlin, QStringLiteral("0m")},
        {5 * 60, "2026-03-10T12:00:00", kBerlin, QStringLiteral("5m")},
        {59 * 60 + 59, "2026-03-10T12:00:00", kBerlin, QStringLiteral("59m")},
        {3 * 3600, "2026-03-10T12:00:00", kBerlin, QStringLiteral("09:00")},
        {3 * 3600, "2026-03-10T01:30:00", kBerlin, QStringLiteral("Mon")},  // before midnight: the weekday
        {3 * 3600 + 5 * 60, "2026-03-10T12:00:00", kTokyo, QStringLiteral("08:55")},
        {6 * 86400, "2026-03-10T12:00:00", kUtc, QStringLiteral("Wed")},
        {7 * 86400, "2026-03-10T12:00:00", kUtc, QStringLiteral("3/3")},
        {40 * 86400, "2026-03-10T12:00:00", kNewYork, QStringLiteral("1/29")},
    };
    for (const auto& c : cases) {
        const QDateTime now = at(c.now, c.zone);
        const QDateTime time = now.addSecs(-c.secondsAgo);
        EXPECT_EQ(relativeTime(time, now, c.zone), c.label) << c.secondsAgo << " " << c.now;
    }
}

TEST(RelativeTime, ReadsTheCalendarInTheGivenZone) {
    // 23:30 UTC on 9 March is already 10 March in Tokyo: same day there, not in UTC.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-10T01:00:00Z"), Qt::ISODate);
    const QDateTime time = now.addSecs(-90 * 60);
    EXPECT_EQ(relativeTime(time, now, kTokyo), QStringLiteral("08:30"));
    EXPECT_EQ(relativeTime(time, now, kUtc), QStringLiteral("Mon"));
}

TEST(LastSeenLabel, Table) {
    struct Case {
        qint64 secondsAgo;
        QString label;
    };
    const std::vector<Case> cases = {
        {-5, QStringLiteral("just now")},
        {89, QStringLiteral("just now")},
        {90, QStringLiteral("1m ago")},
        {59 * 60 + 59, QStringLiteral("59m ago")},
        {3600, QStringLiteral("1h ago")},
        {23 * 3600 + 59 * 60, QStringLiteral("23h ago")},
        {86400, QStringLiteral("1d ago")},
        {6 * 86400 + 23 * 3600, QStringLiteral("6d ago")},
        {7 * 86400, QStringLiteral("3/3")},
    };
    const QDateTime now = at("2026-03-10T12:00:00", kBerlin);
    for (const auto& c : cases)
        EXPECT_EQ(lastSeenLabel(now.addSecs(-c.secondsAgo), now, kBerlin), c.label) << c.secondsAgo;
}

TEST(MessageDayLabel, Table) {
    struct Case {
        const char* time;
        const char* now;
        QTimeZone zone;
        QString label;
    };
    const std::vector<Case> cases = {
        {"2026-03-10T00:01:00", "2026-03-10T23:59:00", kBerlin, QStringLiteral("Today")},
        {"2026-03-09T23:59:00", "2026-03-10T00:01:00", kBerlin, QStringLiteral("Yesterday")},
        // Across the spring change (29 March in Berlin) and the autumn one (1 November in New York).
        {"2026-03-28T23:30:00", "2026-03-29T00:15:00", kBerlin, QStringLiteral("Yesterday")},
        {"2026-03-29T12:00:00", "2026-03-30T00:30:00", kBerlin, QStringLiteral("Yesterday")},
        {"2026-10-31T23:30:00", "2026-11-01T23:30:00", kNewYork, QStringLiteral("Yesterday")},
        {"2026-03-08T10:00:00", "2026-03-10T10:00:00", kUtc, QStringLiteral("Sunday")},
        {"2026-03-04T10:00:00", "2026-03-10T10:00:00", kUtc, QStringLiteral("Wednesday")},
        {"2026-03-03T10:00:00", "2026-03-10T10:00:00", kUtc, QStringLiteral("3/3/2026")},
        {"2026-03-11T10:00:00", "2026-03-10T10:00:00", kUtc, QStringLiteral("3/11/2026")},  // a future date
        {"2025-12-31T22:00:00", "2026-01-01T09:00:00", kTokyo, QStringLiteral("Yesterday")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageDayLabel(at(c.time, c.zone), at(c.now, c.zone), c.zone), c.label) << c.time << " " << c.now;
}

TEST(BubbleTimeAndSameDay, InTheZone) {
    const QDateTime t = QDateTime::fromString(QStringLiteral("2026-07-01T22:05:00Z"), Qt::ISODate);
    EXPECT_EQ(bubbleTime(t, kUtc), QStringLiteral("22:05"));
    EXPECT_EQ(bubbleTime(t, kBerlin), QStringLiteral("00:05"));
    EXPECT_EQ(bubbleTime(t, kNewYork), QStringLiteral("18:05"));
    const QDateTime later = t.addSecs(3600);  // 23:05 UTC, 01:05 in Berlin
    EXPECT_TRUE(sameCalendarDay(t, later, kUtc));
    EXPECT_TRUE(sameCalendarDay(t, later, kBerlin));
    EXPECT_FALSE(sameCalendarDay(t.addSecs(-3 * 3600), later, kBerlin));
}

TEST(FormatMb, Table) {
    struct Case {
        qint64 bytes;
        QString label;
    };
    const std::vector<Case> cases = {
        {0, QStringLiteral("0 MB")},
        {1048576, QStringLiteral("1 MB")},
        {2097152, QStringLiteral("2 MB")},
        {1572864, QStringLiteral("1.5 MB")},
        {1000000, QStringLiteral("1.0 MB")},
        {1, QStringLiteral("0.0 MB")},
        {104857600, QStringLiteral("100 MB")},
        {2202009, QStringLiteral("2.1 MB")},
    };
    for (const auto& c : cases) EXPECT_EQ(formatMb(c.bytes), c.label) << c.bytes;
}

}  // namespace
}  // namespace velmor
