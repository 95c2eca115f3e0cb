#pragma once

#include "data/local/sql_types.h"

#include <optional>
#include <vector>

namespace velmor {

// A WHERE condition: SQL text made only of our column names and placeholders, plus the values bound
// to those placeholders.
class SqlCondition {
public:
    const QString& sql() const { return m_sql; }
    const SqlParams& params() const { return m_params; }

    friend SqlCondition operator&&(const SqlCondition& a, const SqlCondition& b) { return combine(a, b, "AND"); }
    friend SqlCondition operator||(const SqlCondition& a, const SqlCondition& b) { return combine(a, b, "OR"); }
    friend SqlCondition operator!(const SqlCondition& a) {
        return SqlCondition(QStringLiteral("NOT (%1)").arg(a.m_sql), a.m_params);
    }

    // Building blocks for the column constants below.
    static SqlCondition compare(SqlName column, const char* op, SqlValue value);
    static SqlCondition isNull(SqlName column, bool null);
    static SqlCondition in(SqlName column, SqlParams values);

private:
    SqlCondition(QString sql, SqlParams params) : m_sql(std::move(sql)), m_params(std::move(params)) {}
    static SqlCondition combine(const SqlCondition& a, const SqlCondition& b, const char* op);

    QString m_sql;
    SqlParams m_params;
};

struct SqlOrder {
    SqlName column;
    bool descending = false;
};

// A select over one table: optional condition, ordering and limit, built as
// SqlSelect().where(c).orderBy(col.desc()).limit(n).
class SqlSelect {
public:
    SqlSelect() = default;
    SqlSelect where(SqlCondition condition) const {
        SqlSelect s = *this;
        s.m_where = std::move(condition);
        return s;
    }
    SqlSelect orderBy(SqlOrder order) const {
        SqlSelect s = *this;
        s.m_orderBy.push_back(order);
        return s;
    }
    SqlSelect limit(qint64 count) const {
        SqlSelect s = *this;
        s.m_limit = count;
        return s;
    }
    const std::optional<SqlCondition>& condition() const { return m_where; }
    const std::vector<SqlOrder>& ordering() const { return m_orderBy; }
    const std::optional<qint64>& rowLimit() const { return m_limit; }

private:
    std::optional<SqlCondition> m_where;
    std::vector<SqlOrder> m_orderBy;
    std::optional<qint64> m_limit;
};

// One column of a table: its SQL name, its record field, and where it lives in the row and companion
// records. The constants of each table are the only source of column names in generated SQL.
template <typename Row, typename Companion, typename T>
struct SqlColumn {
    using Type = T;

    SqlName name;
    const char* field;
    T Row::*rowMember;
    Value<T> Companion::*companionMember;
    bool requiredOnInsert;

    // Equality; a nullable column compared with no value tests IS NULL.
    SqlCondition eq(const T& v) const {
        SqlValue value = SqlCodec<T>::encode(v);
        if (value.isNull()) return SqlCondition::isNull(name, true);
        return SqlCondition::compare(name, "=", std::move(value));
    }
    SqlCondition ne(const T& v) const {
        SqlValue value = SqlCodec<T>::encode(v);
        if (value.isNull()) return SqlCondition::isNull(name, false);
        return SqlCondition::compare(name, "<>", std::move(value));
    }
    SqlCondition lt(const T& v) const { return SqlCondition::compare(name, "<", SqlCodec<T>::encode(v)); }
    SqlCondition le(const T& v) const { return SqlCondition::compare(name, "<=", SqlCodec<T>::encode(v)); }
    SqlCondition gt(const T& v) const { return SqlCondition::compare(name, ">", SqlCodec<T>::encode(v)); }
    SqlCondition ge(const T& v) const { return SqlCondition::compare(name, ">=", SqlCodec<T>::encode(v)); }
    SqlCondition isNull() const { return SqlCondition::isNull(name, true); }
    SqlCondition isNotNull() const { return SqlCondition::isNull(name, false); }
    template <typename Range>
    SqlCondition isIn(const Range& values) const {
        SqlParams params;
        for (const auto& v : values) params.push_back(SqlCodec<T>::encode(v));
        return SqlCondition::in(name, std::move(params));
    }

    SqlOrder asc() const { return {name, false}; }
    SqlOrder desc() const { return {name, true}; }
};

}  // namespace velmor
