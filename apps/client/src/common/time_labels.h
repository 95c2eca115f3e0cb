#pragma once

#include "common/size_label.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

namespace velmor {

// Short labels of lists, bubbles and settings. Calendar parts are read in the given zone (the
// system's local zone unless a caller passes another).

// "now", "5m", "14:05", "Tue" or "3/7".
QString relativeTime(const QDateTime& time);
QString relativeTime(const QDateTime& time, const QDateTime& now, const QTimeZone& zone = QTimeZone::systemTimeZone());

// "Today", "Yesterday", a weekday name or "3/7/2026".
QString messageDayLabel(const QDateTime& time);
QString messageDayLabel(const QDateTime& time, const QDateTime& now, const QTimeZone& zone = QTimeZone::systemTimeZone());

// "09:05".
QString bubbleTime(const QDateTime& time, const QTimeZone& zone = QTimeZone::systemTimeZone());

// "just now", "5m ago", "3h ago", "2d ago", then the relative label.
QString lastSeenLabel(const QDateTime& time);
QString lastSeenLabel(const QDateTime& time, const QDateTime& now, const QTimeZone& zone = QTimeZone::systemTimeZone());

bool sameCalendarDay(const QDateTime& a, const QDateTime& b, const QTimeZone& zone = QTimeZone::systemTimeZone());

}  // namespace velmor
