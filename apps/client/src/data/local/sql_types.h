#pragma once

#include "velmor/domain/errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <concepts>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmor {

// A table, column or alias name. Only compile-time literals of [a-z0-9_] can become one, so no
// outside text ever reaches SQL as a name.
class SqlName {
public:
    template <std::size_t N>
    consteval SqlName(const char (&text)[N]) : m_text(text) {
        if (N < 2) throw "empty SQL name";
        for (std::size_t i = 0; i + 1 < N; ++i) {
            const char c = text[i];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            if (!ok) throw "SQL names are lower-case letters, digits and underscores";
        }
    }

    constexpr const char* c_str() const { return m_text; }
    QString toString() const { return QString::fromLatin1(m_text); }
    // The name in double quotes, ready for SQL text.
    QString quoted() const { return QLatin1Char('"') + toString() + QLatin1Char('"'); }

    friend bool operator==(SqlName a, SqlName b) { return std::strcmp(a.m_text, b.m_text) == 0; }

private:
    const char* m_text;
};

// A failure reported by SQLite, with its extended result code and message.
class SqliteException : public VelmorError {
public:
    SqliteException(int code, const QString& message);
    int code() const { return m_code; }

private:
    int m_code;
};

// One SQL value: NULL, integer, real, text or bytes. Date-times are bound as whole Unix seconds.
class SqlValue {
public:
    using Storage = std::variant<std::monostate, qint64, double, QString, QByteArray>;

    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::nullopt_t) {}
    template <std::integral I>
    SqlValue(I v) : m_v(static_cast<qint64>(v)) {}
    SqlValue(double v) : m_v(v) {}
    SqlValue(const QString& v) : m_v(v) {}
    SqlValue(const QByteArray& v) : m_v(v) {}
    SqlValue(const QDateTime& v) : m_v(static_cast<qint64>(v.toSecsSinceEpoch())) {}
    template <typename T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }
    SqlValue(const char*) = delete;  // would silently become a bool

    bool isNull() const { return std::holds_alternative<std::monostate>(m_v); }
    const Storage& storage() const { return m_v; }
    bool operator==(const SqlValue&) const = default;

private:
    Storage m_v;
};

using SqlParams = std::vector<SqlValue>;

class SqlResult;

// One row of a result, looked up by column name.
class SqlRow {
public:
    SqlRow(const SqlResult& result, std::size_t index) : m_result(&result), m_index(index) {}
    // The value of the named column; FormatError when the result has no such column.
    const SqlValue& value(const QString& column) const;
    const SqlValue& at(std::size_t column) const;
    std::optional<std::size_t> indexOf(const QString& column) const;

private:
    const SqlResult* m_result;
    std::size_t m_index;
};

// The complete result of one query.
class SqlResult {
public:
    SqlResult() = default;
    SqlResult(QStringList columns, std::vector<std::vector<SqlValue>> rows)
        : m_columns(std::move(columns)), m_rows(std::move(rows)) {}

    const QStringList& columns() const { return m_columns; }
    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    SqlRow row(std::size_t i) const { return SqlRow(*this, i); }
    const std::vector<SqlValue>& values(std::size_t i) const { return m_rows.at(i); }

private:
    QStringList m_columns;
    std::vector<std::vector<SqlValue>> m_rows;
};

// One member of a companion record: absent (left out of the statement) or a value. For a nullable
// column T is std::optional<X>, so a present NULL is Value<std::optional<X>>(std::nullopt); NOT NULL
// columns have no way to hold NULL.
template <typename T>
class Value {
public:
    Value() = default;
    template <typename U>
        requires(!std::same_as<std::remove_cvref_t<U>, Value> && std::constructible_from<T, U &&>)
    Value(U&& v) : m_v(std::in_place, std::forward<U>(v)) {}

    static Value absent() { return Value(); }
    bool present() const { return m_v.has_value(); }
    // The value; StateError when absent.
    const T& value() const {
        if (!m_v) throw StateError(QStringLiteral("value is absent"));
        return *m_v;
    }
    bool operator==(const Value&) const = default;

private:
    std::optional<T> m_v;
};

// Conversion between record field types and SQL values. `where` names the column in errors.
template <typename T>
struct SqlCodec;

[[noreturn]] void throwColumnFormat(const QString& where, const char* expected, const SqlValue& got);

template <>
struct SqlCodec<QString> {
    static SqlValue encode(const QString& v) { return SqlValue(v); }
    static QString decode(const SqlValue& v, const QString& where) {
        if (auto* s = std::get_if<QString>(&v.storage())) return *s;
        throwColumnFormat(where, "text", v);
    }
};

template <>
struct SqlCodec<QByteArray> {
    static SqlValue encode(const QByteArray& v) { return SqlValue(v); }
    static QByteArray decode(const SqlValue& v, const QString& where) {
        if (auto* b = std::get_if<QByteArray>(&v.storage())) return *b;
        // A BLOB column keeps text as text; its bytes are the UTF-8 form, as SQLite reads it.
        if (auto* s = std::get_if<QString>(&v.storage())) return s->toUtf8();
        throwColumnFormat(where, "bytes", v);
    }
};

template <>
struct SqlCodec<qint64> {
    static SqlValue encode(qint64 v) { return SqlValue(v); }
    static qint64 decode(const SqlValue& v, const QString& where) {
        if (auto* i = std::get_if<qint64>(&v.storage())) return *i;
        throwColumnFormat(where, "an integer", v);
    }
};

template <>
struct SqlCodec<bool> {
    static SqlValue encode(bool v) { return SqlValue(v); }
    static bool decode(const SqlValue& v, const QString& where) {
        if (auto* i = std::get_if<qint64>(&v.storage()); i && (*i == 0 || *i == 1)) return *i == 1;
        throwColumnFormat(where, "0 or 1", v);
    }
};

template <>
struct SqlCodec<QDateTime> {
    static SqlValue encode(const QDateTime& v) { return SqlValue(v); }
    static QDateTime decode(const SqlValue& v, const QString& where) {
        if (auto* i = std::get_if<qint64>(&v.storage())) return QDateTime::fromSecsSinceEpoch(*i, Qt::UTC);
        throwColumnFormat(where, "Unix seconds", v);
    }
};

template <typename T>
struct SqlCodec<std::optional<T>> {
    static SqlValue encode(const std::optional<T>& v) { return v ? SqlCodec<T>::encode(*v) : SqlValue(); }
    static std::optional<T> decode(const SqlValue& v, const QString& where) {
        if (v.isNull()) return std::nullopt;
        return SqlCodec<T>::decode(v, where);
    }
};

}  // namespace velmor
