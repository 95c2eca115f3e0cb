#pragma once

#include "data/local/local_rows.h"
#include "data/local/sql_transaction.h"

#include <QCoroTask>

#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmor {

class AppDatabase;
template <typename T>
class QueryWatch;

// One table of the database: its column constants (inherited from the schema), the mapping between
// SQL rows and records, and its statements. The task forms run on the database thread and complete on
// the caller's thread; the forms taking a Transaction are for transaction bodies.
template <typename Schema>
class Table : public Schema {
public:
    using Row = typename Schema::Row;
    using Companion = typename Schema::Companion;
    using Key = typename std::remove_cvref_t<decltype(Schema::primaryKey)>::Type;
    static constexpr std::size_t columnCount = std::tuple_size_v<decltype(Schema::columns())>;
    static_assert(columnCount < 32, "one bit per column and one for the row id");

    explicit Table(AppDatabase& db) : m_db(&db) {}
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // --- Mapping -------------------------------------------------------------------------------

    // The row record of one result row, found by column name ("alias.column" under an alias).
    // FormatError when a column is missing, NULL where NOT NULL, or of the wrong kind.
    static Row mapRow(const SqlRow& row, std::optional<SqlName> alias = std::nullopt) {
        Row out;
        forEachColumn([&](const auto& column) {
            using T = typename std::remove_cvref_t<decltype(column)>::Type;
            out.*(column.rowMember) = SqlCodec<T>::decode(row.value(resultName(column.name, alias)), where(column));
        });
        return out;
    }

    static std::vector<Row> mapAll(const SqlResult& result, std::optional<SqlName> alias = std::nullopt) {
        std::vector<Row> rows;
        if (result.empty()) return rows;
        std::array<std::size_t, columnCount> index{};
        std::size_t i = 0;
        forEachColumn([&](const auto& column) {
            auto found = result.row(0).indexOf(resultName(column.name, alias));
            if (!found) throw FormatError(QStringLiteral("result has no column %1").arg(where(column)));
            index[i++] = *found;
        });
        rows.reserve(result.size());
        for (std::size_t r = 0; r < result.size(); ++r) {
            const auto& values = result.values(r);
            Row out;
            std::size_t c = 0;
            forEachColumn([&](const auto& column) {
                using T = typename std::remove_cvref_t<decltype(column)>::Type;
                out.*(column.rowMember) = SqlCodec<T>::decode(values.at(index[c++]), where(column));
            });
            rows.push_back(std::move(out));
        }
        return rows;
    }

    // The select list of every column, for joins: "m"."id" AS "m.id", ... under an alias.
    static QString selectColumns(std::optional<SqlName> alias = std::nullopt) {
        if (!alias) {
            static const QString plain = buildSelectColumns(std::nullopt);
            return plain;
        }
        return buildSelectColumns(alias);
    }

    // The SQL columns and values of the present members, in column order.
    static std::vector<std::pair<QString, SqlValue>> presentColumns(const Companion& c) {
        std::vector<std::pair<QString, SqlValue>> out;
        forEachColumn([&](const auto& column) {
            using T = typename std::remove_cvref_t<decltype(column)>::Type;
            const auto& member = c.*(column.companionMember);
            if (member.present()) out.emplace_back(column.name.quoted(), SqlCodec<T>::encode(member.value()));
        });
        if (c.rowid.present()) out.emplace_back(QStringLiteral("\"rowid\""), SqlValue(c.rowid.value()));
        return out;
    }

private:
    static QString buildSelectColumns(const std::optional<SqlName>& alias) {
        QStringList parts;
        forEachColumn([&](const auto& column) {
            if (alias)
                parts << QStringLiteral("%1.%2 AS \"%3\"")
                             .arg(alias->quoted(), column.name.quoted(), resultName(column.name, alias));
            else
                parts << column.name.quoted();
        });
        return parts.join(QStringLiteral(", "));
    }

    // Which members are present: one bit per column in column order, the highest for the row id.
    // Statements of one shape share their SQL text.
    static quint32 presentMask(const Companion& c) {
        quint32 mask = 0;
        quint32 bit = 1;
        forEachColumn([&](const auto& column) {
            if ((c.*(column.companionMember)).present()) mask |= bit;
            bit <<= 1;
        });
        if (c.rowid.present()) mask |= 1u << 31;
        return mask;
    }
    // The values of the present members, in the order of presentColumns.
    static SqlParams presentValues(const Companion& c) {
        SqlParams out;
        forEachColumn([&](const auto& column) {
            using T = typename std::remove_cvref_t<decltype(column)>::Type;
            const auto& member = c.*(column.companionMember);
            if (member.present()) out.push_back(SqlCodec<T>::encode(member.value()));
        });
        if (c.rowid.present()) out.emplace_back(c.rowid.value());
        return out;
    }
    // The text for a shape, made once per table object (which only its database's thread uses).
    template <typename Make>
    const QString& cachedSql(std::unordered_map<quint32, QString>& cache, quint32 mask, Make make) const {
        auto it = cache.find(mask);
        if (it == cache.end()) it = cache.emplace(mask, make()).first;
        return it->second;
    }

public:
    // ArgumentError naming the first required member an insert lacks.
    static void checkInsertable(const Companion& c) {
        forEachColumn([&](const auto& column) {
            if (column.requiredOnInsert && !(c.*(column.companionMember)).present())
                throw ArgumentError(QStringLiteral("%1.%2 is required for an insert")
                                        .arg(QLatin1String(Schema::companionName), QLatin1String(column.field)));
        });
    }

    // --- Statements inside a transaction body ----------------------------------------------------

    std::vector<Row> select(Transaction& tx, const SqlSelect& query = {}) const {
        SqlParams params;
        static const QString head = QStringLiteral("SELECT %1 FROM %2").arg(selectColumns(), Schema::tableName.quoted());
        QString sql = head;
        if (query.condition()) {
            sql += QStringLiteral(" WHERE ") + query.condition()->sql();
            params = query.condition()->params();
        }
        if (!query.ordering().empty()) {
            QStringList order;
            for (const auto& o : query.ordering())
                order << o.column.quoted() + (o.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC"));
            sql += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
        }
        if (query.rowLimit()) {
            sql += QStringLiteral(" LIMIT ?");
            params.emplace_back(*query.rowLimit());
        }
        return mapAll(tx.select(sql, params));
    }

    std::optional<Row> selectByKey(Transaction& tx, const Key& key) const {
        auto rows = select(tx, SqlSelect().where(Schema::primaryKey.eq(key)).limit(1));
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    }

    // Plain insert; a repeated key fails with SQLite's error. Returns the new row id.
    qint64 insert(Transaction& tx, const Companion& c) const {
        checkInsertable(c);
        const QString& sql = cachedSql(m_inserts, presentMask(c), [&] { return insertStatement(c).first; });
        tx.execute(sql, presentValues(c), {Schema::tableName});
        return tx.lastInsertRowId();
    }

    // Insert, or when the key exists update only the present members; other columns keep their values.
    void insertOnConflictUpdate(Transaction& tx, const Companion& c) const {
        checkInsertable(c);
        const QString& sql = cachedSql(m_upserts, presentMask(c), [&] {
            QString text = insertStatement(c).first;
            QStringList sets;
            for (const auto& [name, value] : presentColumns(c)) {
                if (name == Schema::primaryKey.name.quoted() || name == QLatin1String("\"rowid\"")) continue;
                sets << QStringLiteral("%1 = excluded.%1").arg(name);
            }
            text += QStringLiteral(" ON CONFLICT (%1) DO ").arg(Schema::primaryKey.name.quoted());
            text += sets.isEmpty() ? QStringLiteral("NOTHING") : QStringLiteral("UPDATE SET ") + sets.join(QStringLiteral(", "));
            return text;
        });
        tx.execute(sql, presentValues(c), {Schema::tableName});
    }

    // Sets the present members on every row matching `where`; returns the number of rows changed.
    int update(Transaction& tx, const SqlCondition& where, const Companion& c) const {
        const quint32 mask = presentMask(c);
        if (mask == 0)
            throw ArgumentError(QStringLiteral("%1 has no member to update").arg(QLatin1String(Schema::companionName)));
        const QString& head = cachedSql(m_updates, mask, [&] {
            QStringList sets;
            for (const auto& [name, value] : presentColumns(c)) sets << name + QStringLiteral(" = ?");
            return QStringLiteral("UPDATE %1 SET %2 WHERE ").arg(Schema::tableName.quoted(), sets.join(QStringLiteral(", ")));
        });
        SqlParams params = presentValues(c);
        params.insert(params.end(), where.params().begin(), where.params().end());
        return tx.execute(head + where.sql(), params, {Schema::tableName});
    }

    int deleteWhere(Transaction& tx, const SqlCondition& where) const {
        return tx.execute(QStringLiteral("DELETE FROM %1 WHERE %2").arg(Schema::tableName.quoted(), where.sql()),
                          where.params(), {Schema::tableName});
    }

    int deleteAll(Transaction& tx) const {
        return tx.execute(QStringLiteral("DELETE FROM %1").arg(Schema::tableName.quoted()), {}, {Schema::tableName});
    }

    // --- The same as tasks (defined in app_database.h) -----------------------------------------

    QCoro::Task<std::vector<Row>> select(SqlSelect query = {});
    QCoro::Task<std::optional<Row>> selectByKey(Key key);
    QCoro::Task<qint64> insert(Companion c);
    QCoro::Task<void> insertOnConflictUpdate(Companion c);
    QCoro::Task<int> update(SqlCondition where, Companion c);
    QCoro::Task<int> deleteWhere(SqlCondition where);
    QCoro::Task<int> deleteAll();
    // A watched select: a new complete list after every committed write to this table.
    std::unique_ptr<QueryWatch<Row>> watch(SqlSelect query = {});

private:
    template <typename F>
    static void forEachColumn(F&& f) {
        std::apply([&](const auto*... column) { (f(*column), ...); }, Schema::columns());
    }
    static QString resultName(SqlName column, const std::optional<SqlName>& alias) {
        return alias ? alias->toString() + QLatin1Char('.') + column.toString() : column.toString();
    }
    template <typename Column>
    static QString where(const Column& column) {
        return Schema::tableName.toString() + QLatin1Char('.') + column.name.toString();
    }
    static std::pair<QString, SqlParams> insertStatement(const Companion& c) {
        auto columns = presentColumns(c);
        if (columns.empty())
            return {QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(Schema::tableName.quoted()), {}};
        QStringList names, marks;
        SqlParams params;
        for (auto& [name, value] : columns) {
            names << name;
            marks << QStringLiteral("?");
            params.push_back(std::move(value));
        }
        return {QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                    .arg(Schema::tableName.quoted(), names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
                std::move(params)};
    }

    AppDatabase* m_db;
    mutable std::unordered_map<quint32, QString> m_inserts, m_upserts, m_updates;
};

using LocalUsersTable = Table<LocalUsersSchema>;
using LocalConversationsTable = Table<LocalConversationsSchema>;
using LocalMessagesTable = Table<LocalMessagesSchema>;
using LocalPeerBundlesTable = Table<LocalPeerBundlesSchema>;
using LocalSignalSessionsTable = Table<LocalSignalSessionsSchema>;
using LocalContactsTable = Table<LocalContactsSchema>;
using LocalBlockedUsersTable = Table<LocalBlockedUsersSchema>;

}  // namespace velmor
