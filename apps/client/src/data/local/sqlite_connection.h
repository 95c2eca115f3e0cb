#pragma once

#include "data/local/sql_types.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace velmor::detail {

// One open SQLite connection, used only on the database thread. Statements are prepared once and
// kept; every statement takes its values as bound parameters.
class SqliteConnection {
public:
    // Opens (creating when missing) the file; SqliteException on failure.
    static std::unique_ptr<SqliteConnection> open(const QString& path);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* handle() const { return m_db; }
    // Our own fixed SQL without parameters (transaction control, pragmas).
    void exec(const char* sql);
    // Rolls back an open transaction, if any, ignoring failures.
    void rollbackQuietly();
    SqlResult query(const QString& sql, const SqlParams& params);
    int execute(const QString& sql, const SqlParams& params);
    qint64 lastInsertRowId() const;

    // The rows that statements changed since the last take, by table (rows a DELETE without WHERE
    // removes are counted one by one too). Internal sqlite_ tables are left out.
    QHash<QString, QSet<qint64>> takeChangedRows();
    void discardChangedRows() { m_changedRows.clear(); }

private:
    explicit SqliteConnection(sqlite3* db) : m_db(db) {}
    sqlite3_stmt* prepare(const QString& sql);
    void bind(sqlite3_stmt* stmt, const SqlParams& params);
    [[noreturn]] void fail() const;

    static void noteChange(void* self, int op, const char* database, const char* table, long long rowid);

    sqlite3* m_db;
    QHash<QString, sqlite3_stmt*> m_statements;
    QHash<QString, QSet<qint64>> m_changedRows;
};

}  // namespace velmor::detail
