#pragma once

#include "data/local/local_tables.h"
#include "data/local/sql_transaction.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace velmor {

class AppDatabase;

// The creation and upgrade steps of the schema; each runs inside the opening transaction.
struct Migration {
    std::function<void(Transaction&)> onCreate;
    std::function<void(Transaction&, int from, int to)> onUpgrade;
};

// The untyped part of a watched query. Lives on the database's thread of creation (the UI thread).
class QueryWatchBase {
public:
    virtual ~QueryWatchBase();
    QueryWatchBase(const QueryWatchBase&) = delete;
    QueryWatchBase& operator=(const QueryWatchBase&) = delete;

    // The tables whose writes re-run the query.
    const QStringList& tables() const { return m_tables; }

protected:
    using ErasedQuery = std::function<std::shared_ptr<const void>(Transaction&)>;
    QueryWatchBase(AppDatabase& db, QStringList tables, ErasedQuery query);

    // Runs the query on the database thread; the result goes to `listeners` (those still there).
    void refresh(std::vector<int> listeners);
    virtual void deliver(const std::vector<int>& listeners, const std::shared_ptr<const void>& rows,
                         std::exception_ptr error) = 0;
    // Listeners that already have their first list: a write announced now is news to them only.
    virtual std::vector<int> readyListeners() const = 0;

private:
    friend class AppDatabase;
    QPointer<AppDatabase> m_db;
    quint64 m_id = 0;
    QStringList m_tables;
    ErasedQuery m_query;
};

// A watched query: each listener gets a first complete list when it starts listening, then a new
// complete list after every committed write to one of the query's tables. Nothing older is replayed.
template <typename T>
class QueryWatch final : public QueryWatchBase {
public:
    using Rows = std::vector<T>;
    using RowsCallback = std::function<void(const Rows&)>;
    using ErrorCallback = std::function<void(std::exception_ptr)>;

    QueryWatch(AppDatabase& db, QStringList tables, std::function<Rows(Transaction&)> query)
        : QueryWatchBase(db, std::move(tables), [query = std::move(query)](Transaction& tx) -> std::shared_ptr<const void> {
              return std::make_shared<const Rows>(query(tx));
          }) {}
    ~QueryWatch() override { *m_alive = false; }

    // Starts a listener; its callbacks run on this thread and stop when `context` is destroyed. A
    // failing run goes to `onError` (ignored when there is none). Returns an id for cancel().
    int listen(QObject* context, RowsCallback onRows, ErrorCallback onError = {}) {
        const int id = ++m_lastListener;
        m_listeners.emplace(id, Listener{QPointer<QObject>(context), context != nullptr, std::move(onRows),
                                         std::move(onError), false});
        refresh({id});
        return id;
    }
    void cancel(int listener) { m_listeners.erase(listener); }
    std::size_t listenerCount() const { return m_listeners.size(); }

private:
    struct Listener {
        QPointer<QObject> context;
        bool hasContext;
        RowsCallback onRows;
        ErrorCallback onError;
        bool ready;  // got its first list
    };

    std::vector<int> readyListeners() const override {
        std::vector<int> ids;
        for (const auto& [id, listener] : m_listeners)
            if (listener.ready) ids.push_back(id);
        return ids;
    }

    void deliver(const std::vector<int>& ids, const std::shared_ptr<const void>& data, std::exception_ptr error) override {
        for (int id : ids)
            if (auto it = m_listeners.find(id); it != m_listeners.end()) it->second.ready = true;
        auto alive = m_alive;
        const Rows* rows = static_cast<const Rows*>(data.get());
        for (int id : ids) {
            if (!*alive) return;  // a callback destroyed this watch
            auto it = m_listeners.find(id);
            if (it == m_listeners.end()) continue;
            if (it->second.hasContext && !it->second.context) {
                m_listeners.erase(it);
                continue;
            }
            if (error) {
                if (auto onError = it->second.onError) onError(error);
            } else if (rows) {
                auto onRows = it->second.onRows;
                onRows(*rows);
            }
        }
    }

    std::map<int, Listener> m_listeners;
    int m_lastListener = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The device's database: one SQLite file, one connection on one background thread, opened lazily by
// the first statement. Its tasks may be awaited on any thread and resume there; watches and the
// tablesUpdated signal belong to the thread that made the database.
class AppDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = 9;

    // `filePath` empty: the profile's file in the application-support folder, found when opening.
    explicit AppDatabase(QString filePath = {}, QObject* parent = nullptr);
    ~AppDatabase() override;

    static QString defaultFilePath();
    static const Migration& migration();

    LocalUsersTable localUsers{*this};
    LocalConversationsTable localConversations{*this};
    LocalMessagesTable localMessages{*this};
    LocalPeerBundlesTable localPeerBundles{*this};
    LocalSignalSessionsTable localSignalSessions{*this};
    LocalContactsTable localContacts{*this};
    LocalBlockedUsersTable localBlockedUsers{*this};

    // Runs `body(Transaction&)` on the database thread between BEGIN and COMMIT; the connection runs
    // nothing else meanwhile. An exception rolls back and fails the task with it. Watchers of the
    // tables written re-run after the commit.
    template <typename F>
    auto transaction(F body) -> QCoro::Task<std::invoke_result_t<F&, Transaction&>> {
        using R = std::invoke_result_t<F&, Transaction&>;
        return run<R>(std::function<R(Transaction&)>(std::move(body)), true);
    }

    // A query of another part's own SQL, with bound parameters.
    QCoro::Task<SqlResult> customSelect(QString sql, SqlParams params = {});
    // A statement of another part's own SQL; `writesTables` are the tables it changes.
    QCoro::Task<int> customStatement(QString sql, SqlParams params = {}, std::vector<SqlName> writesTables = {});

    // A watched custom query over `readsTables`, each result row turned into a T by `map`.
    template <typename T>
    std::unique_ptr<QueryWatch<T>> watchCustomSelect(QString sql, SqlParams params, std::vector<SqlName> readsTables,
                                                     std::function<T(const SqlRow&)> map) {
        QStringList tables;
        for (const auto& t : readsTables) tables << t.toString();
        return std::make_unique<QueryWatch<T>>(
            *this, tables, [sql = std::move(sql), params = std::move(params), map = std::move(map)](Transaction& tx) {
                SqlResult result = tx.select(sql, params);
                std::vector<T> rows;
                rows.reserve(result.size());
                for (std::size_t i = 0; i < result.size(); ++i) rows.push_back(map(result.row(i)));
                return rows;
            });
    }

    // The 12 newest visible messages of every conversation, re-run after every write to local_messages.
    std::unique_ptr<QueryWatch<LocalMessage>> watchRecentMessagesPerConversation();

    // Deletes every row of every table in one transaction; a failing delete rolls all of it back.
    QCoro::Task<void> wipeLocalAccountData();

    // Finishes the statements already queued and closes the file; later statements fail.
    QCoro::Task<void> close();

    // When a commit survives a power cut.
    enum class Durability {
        // Once the write-ahead log is next flushed (at a checkpoint): a power cut may take the last
        // commits, never the file's consistency.
        eventually,
        // Before the task completes: something that must not outlive the rows (a secret removed
        // elsewhere once they are stored) may follow at once.
        atCommit,
    };

    // Runs `job` on the database thread and completes on the caller's thread (the table objects'
    // tasks are built on this).
    template <typename R>
    QCoro::Task<R> run(std::function<R(Transaction&)> job, bool transactional,
                       Durability durability = Durability::eventually) {
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        if constexpr (std::is_void_v<R>) {
            std::function<void(std::exception_ptr)> done = [promise](std::exception_ptr error) {
                if (error) promise->setException(error);
                promise->finish();
            };
            submit(std::move(job), transactional, std::move(done), durability);
            co_await future;
        } else {
            auto slot = std::make_shared<std::optional<R>>();
            std::function<void(Transaction&)> body = [job = std::move(job), slot](Transaction& tx) {
                slot->emplace(job(tx));
            };
            std::function<void(std::exception_ptr)> done = [promise, slot](std::exception_ptr error) {
                if (error)
                    promise->setException(error);
                else
                    promise->addResult(std::move(**slot));
                promise->finish();
            };
            submit(std::move(body), transactional, std::move(done), durability);
            co_return co_await future;
        }
    }

signals:
    // After a committed write, on the database's own thread: the tables it touched.
    void tablesUpdated(const QStringList& tables);
    // Right after tablesUpdated: the row ids that write inserted, changed or deleted, by table.
    void rowsUpdated(const QHash<QString, QSet<qint64>>& rows);

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    class Worker;
    friend class QueryWatchBase;

    // Watches and connections to the two signals: a write is announced only when someone listens.
    bool hasListeners() const {
        return m_watchCount.load(std::memory_order_acquire) > 0 || m_signalListeners.load(std::memory_order_acquire) > 0;
    }

    // Queues `job`; `done` runs on the database thread with its failure, if any, after the tables of a
    // successful job were announced.
    void submit(std::function<void(Transaction&)> job, bool transactional, std::function<void(std::exception_ptr)> done,
                Durability durability = Durability::eventually);
    void announce(const QSet<QString>& tables, const QHash<QString, QSet<qint64>>& rows = {});
    quint64 addWatch(QueryWatchBase* watch);
    void removeWatch(quint64 id);
    void deliverToWatch(quint64 id, const std::vector<int>& listeners, std::shared_ptr<const void> rows,
                        std::exception_ptr error);

    std::unique_ptr<Worker> m_worker;
    QHash<quint64, QueryWatchBase*> m_watches;
    quint64 m_lastWatch = 0;
    std::atomic<int> m_watchCount{0};
    std::atomic<int> m_signalListeners{0};
};

// --- Table tasks --------------------------------------------------------------------------------
// Plain functions returning the task of run(): no lambda or aggregate temporary ever sits inside a
// co_await expression, which g++ 12 miscompiles.

namespace detail {
template <typename R>
QCoro::Task<R> failedTask(std::exception_ptr error) {
    std::rethrow_exception(error);
    if constexpr (std::is_void_v<R>)
        co_return;
    else
        co_return R{};
}
}  // namespace detail

template <typename Schema>
QCoro::Task<std::vector<typename Table<Schema>::Row>> Table<Schema>::select(SqlSelect query) {
    const Table* self = this;
    std::function<std::vector<Row>(Transaction&)> job = [self, query = std::move(query)](Transaction& tx) {
        return self->select(tx, query);
    };
    return m_db->template run<std::vector<Row>>(std::move(job), false);
}

template <typename Schema>
QCoro::Task<std::optional<typename Table<Schema>::Row>> Table<Schema>::selectByKey(Key key) {
    const Table* self = this;
    std::function<std::optional<Row>(Transaction&)> job = [self, key = std::move(key)](Transaction& tx) {
        return self->selectByKey(tx, key);
    };
    return m_db->template run<std::optional<Row>>(std::move(job), false);
}

template <typename Schema>
QCoro::Task<qint64> Table<Schema>::insert(Companion c) {
    try {
        checkInsertable(c);
    } catch (...) {
        return detail::failedTask<qint64>(std::current_exception());
    }
    const Table* self = this;
    std::function<qint64(Transaction&)> job = [self, c = std::move(c)](Transaction& tx) { return self->insert(tx, c); };
    return m_db->template run<qint64>(std::move(job), false);
}

template <typename Schema>
QCoro::Task<void> Table<Schema>::insertOnConflictUpdate(Companion c) {
    try {
        checkInsertable(c);
    } catch (...) {
        return detail::failedTask<void>(std::current_exception());
    }
    const Table* self = this;
    std::function<void(Transaction&)> job = [self, c = std::move(c)](Transaction& tx) {
        self->insertOnConflictUpdate(tx, c);
    };
    return m_db->template run<void>(std::move(job), false);
}

template <typename Schema>
QCoro::Task<int> Table<Schema>::update(SqlCondition where, Companion c) {
    const Table* self = this;
    std::function<int(Transaction&)> job = [self, where = std::move(where), c = std::move(c)](Transaction& tx) {
        return self->update(tx, where, c);
    };
    return m_db->template run<int>(std::move(job), false);
}

template <typename Schema>
QCoro::Task<int> Table<Schema>::deleteWhere(SqlCondition where) {
    const Table* self = this;
    std::function<int(Transaction&)> job = [self, where = std::move(where)](Transaction& tx) {
        return self->deleteWhere(tx, where);
    };
    return m_db->template run<int>(std::move(job), false);
}

template <typename Schema>
QCoro::Task<int> Table<Schema>::deleteAll() {
    const Table* self = this;
    std::function<int(Transaction&)> job = [self](Transaction& tx) { return self->deleteAll(tx); };
    return m_db->template run<int>(std::move(job), false);
}

template <typename Schema>
std::unique_ptr<QueryWatch<typename Table<Schema>::Row>> Table<Schema>::watch(SqlSelect query) {
    const Table* self = this;
    return std::make_unique<QueryWatch<Row>>(*m_db, QStringList{Schema::tableName.toString()},
                                             [self, query = std::move(query)](Transaction& tx) { return self->select(tx, query); });
}

}  // namespace velmor
