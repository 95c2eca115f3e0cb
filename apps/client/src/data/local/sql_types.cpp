#include "data/local/sql_query.h"
#include "data/local/sql_types.h"

namespace velmor {

SqliteException::SqliteException(int code, const QString& message) : VelmorError(message), m_code(code) {}

void throwColumnFormat(const QString& where, const char* expected, const SqlValue& got) {
    if (got.isNull()) throw FormatError(QStringLiteral("%1 is NULL but must hold a value").arg(where));
    static const char* const kKinds[] = {"NULL", "an integer", "a real", "text", "bytes"};
    throw FormatError(QStringLiteral("%1 holds %2 instead of %3")
                          .arg(where, QLatin1String(kKinds[got.storage().index()]), QLatin1String(expected)));
}

std::optional<std::size_t> SqlRow::indexOf(const QString& column) const {
    const qsizetype i = m_result->columns().indexOf(column);
    if (i < 0) return std::nullopt;
    return std::size_t(i);
}

const SqlValue& SqlRow::value(const QString& column) const {
    auto i = indexOf(column);
    if (!i) throw FormatError(QStringLiteral("result has no column %1").arg(column));
    return at(*i);
}

const SqlValue& SqlRow::at(std::size_t column) const { return m_result->values(m_index).at(column); }

SqlCondition SqlCondition::compare(SqlName column, const char* op, SqlValue value) {
    return SqlCondition(QStringLiteral("%1 %2 ?").arg(column.quoted(), QLatin1String(op)), SqlParams{std::move(value)});
}

SqlCondition SqlCondition::isNull(SqlName column, bool null) {
    return SqlCondition(column.quoted() + (null ? QStringLiteral(" IS NULL") : QStringLiteral(" IS NOT NULL")), {});
}

SqlCondition SqlCondition::in(SqlName column, SqlParams values) {
    if (values.empty()) return SqlCondition(QStringLiteral("0"), {});
    QStringList marks;
    for (std::size_t i = 0; i < values.size(); ++i) marks << QStringLiteral("?");
    return SqlCondition(QStringLiteral("%1 IN (%2)").arg(column.quoted(), marks.join(QStringLiteral(", "))),
                        std::move(values));
}

SqlCondition SqlCondition::combine(const SqlCondition& a, const SqlCondition& b, const char* op) {
    SqlParams params = a.m_params;
    params.insert(params.end(), b.m_params.begin(), b.m_params.end());
    return SqlCondition(QStringLiteral("(%1) %2 (%3)").arg(a.m_sql, QLatin1String(op), b.m_sql), std::move(params));
}

}  // namespace velmor
