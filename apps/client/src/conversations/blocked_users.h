#pragma once

#include "data/local/local_rows.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace velmor {

class AppDatabase;
template <typename T>
class QueryWatch;

// The people blocked on this device, followed from the table: every row ordered by username, and the
// set of their user ids (empty while the first list is loading or when it failed).
class BlockedUsers : public QObject {
    Q_OBJECT
public:
    explicit BlockedUsers(AppDatabase& db, QObject* parent = nullptr);
    ~BlockedUsers() override;

    const std::vector<LocalBlockedUser>& rows() const { return m_rows; }
    const QSet<QString>& ids() const { return m_ids; }
    bool loaded() const { return m_loaded; }
    bool contains(const QString& userId) const { return m_ids.contains(userId); }

signals:
    // After every committed change of the table (and the first list).
    void changed();

private:
    std::unique_ptr<QueryWatch<LocalBlockedUser>> m_watch;
    std::vector<LocalBlockedUser> m_rows;
    QSet<QString> m_ids;
    bool m_loaded = false;
};

// Adds and removes blocks. Database failures reach the caller; an empty id does nothing.
class BlockedUsersController {
public:
    explicit BlockedUsersController(AppDatabase& db) : m_db(db) {}

    // Inserts the row; a second block of the same id takes the new username and keeps the first
    // blocked_at.
    QCoro::Task<void> block(QString userId, QString username);
    QCoro::Task<void> unblock(QString userId);

private:
    AppDatabase& m_db;
};

}  // namespace velmor
