#pragma once

#include "data/local/local_rows.h"
#include "velmor/domain/text.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <vector>

namespace velmor {

class AppDatabase;

// The rows a backup carries, as read from the device's database.
struct BackupRows {
    std::vector<LocalConversation> conversations;
    std::vector<LocalMessage> messages;
    std::vector<LocalContact> contacts;
};

inline constexpr int kBackupDocumentVersion = 3;

// The version-3 document of `userId`'s rows. Messages of disappearing chats whose time has passed at
// `now` are left out: an export must not bring back what the device has let go.
OrderedJson buildBackupDocument(const QString& userId, const BackupRows& rows, const QDateTime& now);

// What a document writes back, every element read and checked before any row is written.
struct BackupRestorePlan {
    std::vector<LocalConversationsCompanion> conversations;
    std::vector<LocalMessagesCompanion> messages;
    std::vector<LocalContactsCompanion> contacts;
    // The elements of "conversations", skipped ones included (the final message counts them).
    int conversationElements = 0;
};

// Reads a restored document for `userId`. FormatError "this backup belongs to another account" when
// its user id is not `userId`, "this backup’s version is not one this app can read" for any version
// but 3, and the member's own sentence for a member of the wrong type or bad Base64.
BackupRestorePlan planBackupRestore(const OrderedJson& document, const QString& userId, const QDateTime& now);

// Writes the plan, one statement per row (other screens redraw as the rows arrive). Gives the number
// of messages written.
QCoro::Task<int> writeBackupRestore(AppDatabase& db, BackupRestorePlan plan);

}  // namespace velmor
