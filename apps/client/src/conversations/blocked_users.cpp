#include "conversations/blocked_users.h"

#include "data/local/app_database.h"
#include "velmor/domain/username.h"

namespace velmor {

BlockedUsers::BlockedUsers(AppDatabase& db, QObject* parent)
    : QObject(parent),
      m_watch(db.localBlockedUsers.watch(SqlSelect().orderBy(LocalBlockedUsersTable::username.asc()))) {
    m_watch->listen(
        this,
        [this](const std::vector<LocalBlockedUser>& rows) {
            m_rows = rows;
            m_ids.clear();
            for (const auto& row : m_rows) m_ids.insert(row.userId);
            m_loaded = true;
            emit changed();
        },
        [this](std::exception_ptr) {
            m_rows.clear();
            m_ids.clear();
            emit changed();
        });
}

BlockedUsers::~BlockedUsers() = default;

QCoro::Task<void> BlockedUsersController::block(QString userId, QString username) {
    const QString id = userId.trimmed();
    if (id.isEmpty()) co_return;
    LocalBlockedUsersCompanion row = LocalBlockedUsersCompanion::insert(id, VelmorUsername::normalize(username));
    // Only the present members are updated on a conflict: blocked_at keeps its first value.
    auto writing = m_db.localBlockedUsers.insertOnConflictUpdate(std::move(row));
    co_await writing;
}

QCoro::Task<void> BlockedUsersController::unblock(QString userId) {
    const QString id = userId.trimmed();
    if (id.isEmpty()) co_return;
    auto deleting = m_db.localBlockedUsers.deleteWhere(LocalBlockedUsersTable::userId.eq(id));
    co_await deleting;
}

}  // namespace velmor
