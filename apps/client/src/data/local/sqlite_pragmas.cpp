#include "data/local/sqlite_pragmas.h"

#include "data/local/sql_types.h"

#include <sqlite3.h>

namespace velmor {

void configureVelmorSqlite(sqlite3* db) {
    // The busy timeout first: switching to WAL needs the file to itself, and another process of the
    // profile may be holding it for a moment.
    static const char* const kPragmas[] = {
        "PRAGMA busy_timeout=8000;",    "PRAGMA journal_mode=WAL;",  "PRAGMA synchronous=NORMAL;",
        "PRAGMA foreign_keys=ON;",      "PRAGMA temp_store=MEMORY;", "PRAGMA wal_autocheckpoint=1000;",
    };
    for (const char* pragma : kPragmas) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db, pragma, nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            const QString text = QString::fromUtf8(message ? message : sqlite3_errstr(rc));
            sqlite3_free(message);
            throw SqliteException(sqlite3_extended_errcode(db), text);
        }
    }
}

}  // namespace velmor
