#include "data/local/app_database.h"

#include "config/run_config.h"
#include "data/local/app_schema.h"
#include "data/local/sqlite_connection.h"
#include "data/local/sqlite_pragmas.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor {

// --- Transaction ----------------------------------------------------------------------------------

Transaction::Transaction(detail::SqliteConnection& connection, QSet<QString>& touchedTables)
    : m_connection(connection), m_touched(touchedTables) {}

SqlResult Transaction::select(const QString& sql, const SqlParams& params) { return m_connection.query(sql, params); }

int Transaction::execute(const QString& sql, const SqlParams& params, const std::vector<SqlName>& writesTables) {
    const int changes = m_connection.execute(sql, params);
    for (const auto& table : writesTables) m_touched.insert(table.toString());
    return changes;
}

qint64 Transaction::lastInsertRowId() const { return m_connection.lastInsertRowId(); }

// --- The database thread --------------------------------------------------------------------------

namespace {

// The database, its write-ahead log and shared-memory file hold message text and key material: on
// Unix they are owner-only whatever the umask.
void createOwnerOnly(const QString& path) {
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw SqliteException(SQLITE_CANTOPEN, QStringLiteral("unable to open database file %1: %2")
                                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    ::fchmod(fd, 0600);
    ::close(fd);
#else
    Q_UNUSED(path);
#endif
}

// The folder of the database holds it and the vault: owner-only too.
void restrictFolder(const QString& path) {
#ifdef Q_OS_UNIX
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    struct stat st {};
    if (::stat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0700)
        ::chmod(folder.constData(), 0700);
#else
    Q_UNUSED(path);
#endif
}

void restrictSidecarFiles(const QString& path) {
#ifdef Q_OS_UNIX
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        ::chmod(QFile::encodeName(path + QLatin1String(suffix)).constData(), 0600);
#else
    Q_UNUSED(path);
#endif
}

void setTemporaryFolderOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QByteArray temp = QFile::encodeName(QDir::tempPath());
        sqlite3_temp_directory = sqlite3_mprintf("%s", temp.constData());
    });
}

}  // namespace

class AppDatabase::Worker {
public:
    Worker(AppDatabase& owner, QString path) : m_owner(owner), m_path(std::move(path)) {
        m_thread = std::thread([this] { loop(); });
    }

    ~Worker() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    struct Job {
        std::function<void(Transaction&)> body;
        bool transactional = false;
        bool close = false;
        std::function<void(std::exception_ptr)> done;
        bool durable = false;
    };

    void push(Job job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

private:
    void loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
                if (m_jobs.empty()) break;  // stopping, and everything queued has run
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            run(job);
        }
        m_connection.reset();
    }

    void run(Job& job) {
        if (job.close) {
            m_connection.reset();
            m_closed = true;
            if (job.done) job.done(nullptr);
            return;
        }
        std::exception_ptr error;
        QSet<QString> touched;
        QHash<QString, QSet<qint64>> changedRows;
        detail::SqliteConnection* used = nullptr;
        try {
            detail::SqliteConnection& connection = open();
            used = &connection;
            connection.discardChangedRows();
            Transaction tx(connection, touched);
            // The log is flushed at this job's commits only. SQLite refuses the setting inside a
            // transaction, so it is set around it; one left behind by a failed reset only costs time.
            if (job.durable) connection.exec("PRAGMA synchronous=FULL");
            struct BackToNormal {
                detail::SqliteConnection* connection;
                ~BackToNormal() {
                    if (!connection) return;
                    try {
                        connection->exec("PRAGMA synchronous=NORMAL");
                    } catch (...) {
                    }
                }
            } backToNormal{job.durable ? &connection : nullptr};
            if (job.transactional) {
                connection.exec("BEGIN IMMEDIATE");
                try {
                    job.body(tx);
                    connection.exec("COMMIT");
                } catch (...) {
                    connection.rollbackQuietly();
                    throw;
                }
            } else {
                job.body(tx);
            }
            changedRows = connection.takeChangedRows();
        } catch (...) {
            error = std::current_exception();
            if (used) used->discardChangedRows();
        }
        if (!error && !touched.isEmpty() && m_owner.hasListeners()) {
            AppDatabase* owner = &m_owner;
            QMetaObject::invokeMethod(
                owner, [owner, touched, changedRows] { owner->announce(touched, changedRows); }, Qt::QueuedConnection);
        }
        if (job.done) job.done(error);
    }

    // The connection, opened on first use. A failed opening is tried again by the next statement; a
    // failed creation or upgrade is final for this database object.
    detail::SqliteConnection& open() {
        if (m_closed) throw StateError(QStringLiteral("database is closed"));
        if (m_schemaFailure) std::rethrow_exception(m_schemaFailure);
        if (m_connection) return *m_connection;

        setTemporaryFolderOnce();
        const QString path = m_path.isEmpty() ? AppDatabase::defaultFilePath() : m_path;
        restrictFolder(path);
        createOwnerOnly(path);
        auto connection = detail::SqliteConnection::open(path);
        configureVelmorSqlite(connection->handle());
        restrictSidecarFiles(path);

        if (storedVersion(*connection) != AppDatabase::schemaVersion) {
            try {
                migrate(*connection);
            } catch (const SqliteException& e) {
                // Another process holding the file past the busy timeout: the next statement tries again.
                if ((e.code() & 0xff) != SQLITE_BUSY) m_schemaFailure = std::current_exception();
                throw;
            } catch (...) {
                m_schemaFailure = std::current_exception();
                throw;
            }
            restrictSidecarFiles(path);
        }
        m_connection = std::move(connection);
        return *m_connection;
    }

    static qint64 storedVersion(detail::SqliteConnection& connection) {
        const SqlResult version = connection.query(QStringLiteral("PRAGMA user_version"), {});
        return version.empty() ? 0 : SqlCodec<qint64>::decode(version.values(0).at(0), QStringLiteral("user_version"));
    }

    // Creation or every upgrade step together with the new user_version, in one transaction: a failed
    // step leaves the file exactly at its old version. The version is read again under the write lock:
    // another process of the profile may have upgraded the file since it was first read.
    static void migrate(detail::SqliteConnection& connection) {
        connection.exec("BEGIN IMMEDIATE");
        try {
            const qint64 stored = storedVersion(connection);
            if (stored != AppDatabase::schemaVersion) {
                QSet<QString> touched;
                Transaction tx(connection, touched);
                if (stored == 0)
                    AppDatabase::migration().onCreate(tx);
                else
                    AppDatabase::migration().onUpgrade(tx, int(stored), AppDatabase::schemaVersion);
                connection.exec("PRAGMA user_version = 9");
            }
            connection.exec("COMMIT");
        } catch (...) {
            connection.rollbackQuietly();
            throw;
        }
    }

    AppDatabase& m_owner;
    const QString m_path;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;

    // Only touched on the database thread.
    std::unique_ptr<detail::SqliteConnection> m_connection;
    std::exception_ptr m_schemaFailure;
    bool m_closed = false;
};

static_assert(AppDatabase::schemaVersion == 9, "the opening transaction writes user_version 9");

// --- AppDatabase ----------------------------------------------------------------------------------

AppDatabase::AppDatabase(QString filePath, QObject* parent)
    : QObject(parent), m_worker(std::make_unique<Worker>(*this, std::move(filePath))) {}

AppDatabase::~AppDatabase() {
    // Runs what is queued, closes the connection and stops the thread before the tables go.
    m_worker.reset();
    for (QueryWatchBase* watch : std::as_const(m_watches)) watch->m_db = nullptr;
}

QString AppDatabase::defaultFilePath() {
    return QDir(appSupportDir()).filePath(profileDbFileName(QStringLiteral("velmor_local.sqlite")));
}

const Migration& AppDatabase::migration() {
    static const Migration m{
        [](Transaction& tx) { schema::createAll(tx); },
        [](Transaction& tx, int from, int /*to*/) { schema::upgrade(tx, from); },
    };
    return m;
}

void AppDatabase::submit(std::function<void(Transaction&)> job, bool transactional,
                         std::function<void(std::exception_ptr)> done, Durability durability) {
    m_worker->push(Worker::Job{std::move(job), transactional, false, std::move(done), durability == Durability::atCommit});
}

QCoro::Task<SqlResult> AppDatabase::customSelect(QString sql, SqlParams params) {
    std::function<SqlResult(Transaction&)> job = [sql = std::move(sql), params = std::move(params)](Transaction& tx) {
        return tx.select(sql, params);
    };
    return run<SqlResult>(std::move(job), false);
}

QCoro::Task<int> AppDatabase::customStatement(QString sql, SqlParams params, std::vector<SqlName> writesTables) {
    std::function<int(Transaction&)> job = [sql = std::move(sql), params = std::move(params),
                                            writesTables = std::move(writesTables)](Transaction& tx) {
        return tx.execute(sql, params, writesTables);
    };
    return run<int>(std::move(job), false);
}

std::unique_ptr<QueryWatch<LocalMessage>> AppDatabase::watchRecentMessagesPerConversation() {
    const QString columns = LocalMessagesTable::selectColumns();
    const QString sql = QStringLiteral(
                            "SELECT %1 FROM (SELECT %1, ROW_NUMBER() OVER (PARTITION BY \"conversation_id\" "
                            "ORDER BY \"created_at\" DESC, \"rowid\" DESC) AS rn FROM \"local_messages\" WHERE \"hidden_locally\" = 0) "
                            "WHERE rn <= ?")
                            .arg(columns);
    return std::make_unique<QueryWatch<LocalMessage>>(
        *this, QStringList{LocalMessagesTable::tableName.toString()},
        [sql](Transaction& tx) { return LocalMessagesTable::mapAll(tx.select(sql, {12})); });
}

QCoro::Task<void> AppDatabase::wipeLocalAccountData() {
    std::function<void(Transaction&)> wipe = [this](Transaction& tx) {
        localMessages.deleteAll(tx);
        localConversations.deleteAll(tx);
        localPeerBundles.deleteAll(tx);
        localSignalSessions.deleteAll(tx);
        localContacts.deleteAll(tx);
        localBlockedUsers.deleteAll(tx);
        localUsers.deleteAll(tx);
    };
    return run<void>(std::move(wipe), true);
}

QCoro::Task<void> AppDatabase::close() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    Worker::Job job;
    job.close = true;
    job.done = [promise](std::exception_ptr) { promise->finish(); };
    m_worker->push(std::move(job));
    co_await future;
}

void AppDatabase::announce(const QSet<QString>& tables, const QHash<QString, QSet<qint64>>& rows) {
    QStringList sorted(tables.begin(), tables.end());
    sorted.sort();
    emit tablesUpdated(sorted);
    emit rowsUpdated(rows);
    const QList<quint64> ids = m_watches.keys();
    for (quint64 id : ids) {
        QueryWatchBase* watch = m_watches.value(id);
        if (!watch) continue;
        const bool affected = std::any_of(watch->tables().begin(), watch->tables().end(),
                                          [&](const QString& t) { return tables.contains(t); });
        if (!affected) continue;
        std::vector<int> listeners = watch->readyListeners();
        if (!listeners.empty()) watch->refresh(std::move(listeners));
    }
}

quint64 AppDatabase::addWatch(QueryWatchBase* watch) {
    const quint64 id = ++m_lastWatch;
    m_watches.insert(id, watch);
    m_watchCount.fetch_add(1, std::memory_order_acq_rel);
    return id;
}

void AppDatabase::removeWatch(quint64 id) {
    if (m_watches.remove(id)) m_watchCount.fetch_sub(1, std::memory_order_acq_rel);
}

namespace {
bool isAnnouncement(const QMetaMethod& signal) {
    return signal == QMetaMethod::fromSignal(&AppDatabase::tablesUpdated) ||
           signal == QMetaMethod::fromSignal(&AppDatabase::rowsUpdated);
}
}  // namespace

void AppDatabase::connectNotify(const QMetaMethod& signal) {
    if (isAnnouncement(signal)) m_signalListeners.fetch_add(1, std::memory_order_acq_rel);
}

void AppDatabase::disconnectNotify(const QMetaMethod& signal) {
    // A disconnection of everything at once (an invalid method) is not counted down: announcing to
    // nobody costs an event, missing a listener would cost a redraw.
    if (!isAnnouncement(signal)) return;
    int count = m_signalListeners.load(std::memory_order_acquire);
    while (count > 0 && !m_signalListeners.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
}

void AppDatabase::deliverToWatch(quint64 id, const std::vector<int>& listeners, std::shared_ptr<const void> rows,
                                 std::exception_ptr error) {
    if (QueryWatchBase* watch = m_watches.value(id)) watch->deliver(listeners, rows, error);
}

// --- QueryWatchBase -------------------------------------------------------------------------------

QueryWatchBase::QueryWatchBase(AppDatabase& db, QStringList tables, ErasedQuery query)
    : m_db(&db), m_tables(std::move(tables)), m_query(std::move(query)) {
    m_id = db.addWatch(this);
}

QueryWatchBase::~QueryWatchBase() {
    if (m_db) m_db->removeWatch(m_id);
}

void QueryWatchBase::refresh(std::vector<int> listeners) {
    if (!m_db) return;
    AppDatabase* db = m_db;
    const quint64 id = m_id;
    auto rows = std::make_shared<std::shared_ptr<const void>>();
    db->submit([query = m_query, rows](Transaction& tx) { *rows = query(tx); }, false,
               [db, id, listeners = std::move(listeners), rows](std::exception_ptr error) {
                   // Delivered through the database object, which outlives its thread's jobs; a watch
                   // destroyed meanwhile is simply no longer found.
                   QMetaObject::invokeMethod(
                       db, [db, id, listeners, rows, error] { db->deliverToWatch(id, listeners, *rows, error); },
                       Qt::QueuedConnection);
               });
}

}  // namespace velmor
