/*
 * Supplies the constants and small predicates used when messages are sent, defined inline so that
 * several sources can include them without duplicate symbols.
 */
#pragma once

// Internal to the messaging controller's sources: the rules and texts its parts share.
#include "data/local/local_rows.h"
#include "network/api_exception.h"

#include <QString>

#include <chrono>
#include <optional>

namespace velmor::messaging_detail {

inline constexpr std::chrono::milliseconds kOutboxInterval{20000};
inline constexpr int kMeshHopLimit = 8;

inline const QString kNotSignedIn = QStringLiteral("not signed in");
inline const QString kNotReady = QStringLiteral("messaging not ready");

// A missing row is not group-like, so callers treat it as a direct message.
inline bool isGroupLike(const std::optional<LocalConversation>& row) {
    return row && (row->type == QLatin1String("group") || row->type == QLatin1String("channel"));
}

// Either sign is enough.
inline bool isRefusal(const ApiException& e) {
    return e.statusCode() == 403 || e.code() == QLatin1String("forbidden");
}

}  // namespace velmor::messaging_detail
