#pragma once

// SQLite's file system for tests: the real one, remembering for every database file what it held when
// it was last flushed to disk. A power cut puts the files of one folder back to that, as a machine
// that lost its power finds them, and drops whatever reached only the page cache.
#include <QString>

namespace velmor::test {

class PowerCutFiles {
public:
    // Becomes SQLite's default file system, once per process, before any database opens.
    static PowerCutFiles& install();

    // Follows the database files under `folder` from their next opening on; others pass straight through.
    void watch(const QString& folder);

    // The power goes for the databases under `folder`: from now on nothing of them reaches the disk
    // (close them next, which would otherwise flush and checkpoint).
    void cut(const QString& folder);
    // Once they are closed: each file back at its last flushed content (one never flushed is gone),
    // and the power back on.
    void restore();

private:
    PowerCutFiles() = default;
};

}  // namespace velmor::test
