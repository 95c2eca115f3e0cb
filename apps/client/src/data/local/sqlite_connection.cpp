#include "data/local/sqlite_connection.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include <QFile>

namespace velmor::detail {

namespace {

constexpr qsizetype kMaxCachedStatements = 256;

// Resets a statement after use, whatever happened, so the next use starts clean.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// A DELETE without WHERE would empty the table in one step that the update hook never sees; asking
// SQLite to ignore the DELETE action keeps the deletion but makes it go row by row.
int keepRowByRowDeletes(void*, int action, const char* table, const char*, const char*, const char*) {
    if (action == SQLITE_DELETE && table && std::strncmp(table, "sqlite_", 7) != 0) return SQLITE_IGNORE;
    return SQLITE_OK;
}

bool onlySeparators(const char* tail) {
    for (; tail && *tail; ++tail)
        if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\r' && *tail != '\t') return false;
    return true;
}

}  // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString message = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqliteException(code, message);
    }
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db));
    sqlite3_update_hook(db, &SqliteConnection::noteChange, connection.get());
    sqlite3_set_authorizer(db, &keepRowByRowDeletes, nullptr);
    return connection;
}

void SqliteConnection::noteChange(void* self, int, const char*, const char* table, long long rowid) {
    if (!table || std::strncmp(table, "sqlite_", 7) == 0) return;
    static_cast<SqliteConnection*>(self)->m_changedRows[QString::fromUtf8(table)].insert(qint64(rowid));
}

QHash<QString, QSet<qint64>> SqliteConnection::takeChangedRows() {
    return std::exchange(m_changedRows, {});
}

SqliteConnection::~SqliteConnection() {
    for (sqlite3_stmt* stmt : std::as_const(m_statements)) sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
}

void SqliteConnection::fail() const {
    throw SqliteException(sqlite3_extended_errcode(m_db), QString::fromUtf8(sqlite3_errmsg(m_db)));
}

void SqliteConnection::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        throw SqliteException(sqlite3_extended_errcode(m_db), text);
    }
}

void SqliteConnection::rollbackQuietly() {
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

sqlite3_stmt* SqliteConnection::prepare(const QString& sql) {
    if (auto it = m_statements.constFind(sql); it != m_statements.constEnd()) return *it;
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(m_db, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail) !=
        SQLITE_OK)
        fail();
    if (!stmt) throw ArgumentError(QStringLiteral("empty SQL statement"));
    if (!onlySeparators(tail)) {
        sqlite3_finalize(stmt);
        throw ArgumentError(QStringLiteral("one SQL statement at a time"));
    }
    if (m_statements.size() >= kMaxCachedStatements) {
        for (sqlite3_stmt* old : std::as_const(m_statements)) sqlite3_finalize(old);
        m_statements.clear();
    }
    m_statements.insert(sql, stmt);
    return stmt;
}

void SqliteConnection::bind(sqlite3_stmt* stmt, const SqlParams& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != int(params.size()))
        throw ArgumentError(QStringLiteral("the statement takes %1 parameters, %2 given").arg(expected).arg(params.size()));
    for (int i = 0; i < expected; ++i) {
        const auto& v = params[std::size_t(i)].storage();
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(stmt, i + 1);
        } else if (auto* n = std::get_if<qint64>(&v)) {
            rc = sqlite3_bind_int64(stmt, i + 1, *n);
        } else if (auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, i + 1, *d);
        } else if (auto* s = std::get_if<QString>(&v)) {
            const QByteArray utf8 = s->toUtf8();
            rc = sqlite3_bind_text64(stmt, i + 1, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else if (auto* b = std::get_if<QByteArray>(&v)) {
            // A zero-length blob stays a blob, never NULL.
            rc = sqlite3_bind_blob64(stmt, i + 1, b->isEmpty() ? "" : b->constData(), sqlite3_uint64(b->size()),
                                     SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) fail();
    }
}

SqlResult SqliteConnection::query(const QString& sql, const SqlParams& params) {
    sqlite3_stmt* stmt = prepare(sql);
    StatementReset reset{stmt};
    bind(stmt, params);
    int columns = 0;
    QStringList names;
    std::vector<std::vector<SqlValue>> rows;
    for (bool first = true;; first = false) {
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail();
        if (first) {
            // Only after the first step: a statement prepared over a schema another connection has
            // changed since is prepared again by that step, and its columns may differ.
            columns = sqlite3_column_count(stmt);
            names.reserve(columns);
            for (int c = 0; c < columns; ++c) names << QString::fromUtf8(sqlite3_column_name(stmt, c));
        }
        if (rc == SQLITE_DONE) break;
        std::vector<SqlValue> row;
        row.reserve(std::size_t(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
                row.emplace_back(static_cast<qint64>(sqlite3_column_int64(stmt, c)));
                break;
            case SQLITE_FLOAT:
                row.emplace_back(sqlite3_column_double(stmt, c));
                break;
            case SQLITE_TEXT:
                row.emplace_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                                   sqlite3_column_bytes(stmt, c)));
                break;
            case SQLITE_BLOB: {
                const void* data = sqlite3_column_blob(stmt, c);
                const int size = sqlite3_column_bytes(stmt, c);
                row.emplace_back(size > 0 ? QByteArray(static_cast<const char*>(data), size) : QByteArray(""));
                break;
            }
            default:
                row.emplace_back();
            }
        }
        rows.push_back(std::move(row));
    }
    return SqlResult(std::move(names), std::move(rows));
}

int SqliteConnection::execute(const QString& sql, const SqlParams& params) {
    sqlite3_stmt* stmt = prepare(sql);
    StatementReset reset{stmt};
    bind(stmt, params);
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail();
    }
    return sqlite3_changes(m_db);
}

qint64 SqliteConnection::lastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }

}  // namespace velmor::detail
