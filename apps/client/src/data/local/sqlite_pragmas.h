#pragma once

struct sqlite3;

namespace velmor {

// Applies the connection settings every opening of the device's database needs, in order, one
// statement each. Fails with SqliteException when one is refused.
void configureVelmorSqlite(sqlite3* db);

}  // namespace velmor
