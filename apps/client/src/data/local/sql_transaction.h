#pragma once

#include "data/local/sql_types.h"

#include <QSet>
#include <QString>

#include <vector>

namespace velmor {

namespace detail {
class SqliteConnection;
}

// The connection as a transaction body (or one of the database's own jobs) sees it, on the database
// thread. Every write names the tables it changes, so watchers re-run after the commit.
class Transaction {
public:
    Transaction(detail::SqliteConnection& connection, QSet<QString>& touchedTables);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // One statement with bound parameters; returns every row.
    SqlResult select(const QString& sql, const SqlParams& params = {});
    // One statement with bound parameters; returns the number of changed rows. `writesTables` are the
    // tables it may change.
    int execute(const QString& sql, const SqlParams& params = {}, const std::vector<SqlName>& writesTables = {});
    qint64 lastInsertRowId() const;

private:
    detail::SqliteConnection& m_connection;
    QSet<QString>& m_touched;
};

}  // namespace velmor
