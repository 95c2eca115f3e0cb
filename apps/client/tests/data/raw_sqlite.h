#pragma once

#include <sqlite3.h>

#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace velmor::test {

// A second, plain connection to a database file: builds old files and looks at what the database
// layer left behind, independently of it.
class RawSqlite {
public:
    explicit RawSqlite(const QString& path) {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path.toStdString();
    }
    ~RawSqlite() { sqlite3_close_v2(m_db); }
    RawSqlite(const RawSqlite&) = delete;
    RawSqlite& operator=(const RawSqlite&) = delete;

    void exec(const QString& sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << "SQL failed: " << (message ? message : "?") << " in " << sql.toStdString();
            sqlite3_free(message);
        }
    }

    // Every row of a query as text cells (NULL as "<null>").
    std::vector<QStringList> rows(const QString& sql) {
        std::vector<QStringList> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(m_db);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row << (text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QStringLiteral("<null>"));
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }

    QString scalar(const QString& sql) {
        auto r = rows(sql);
        return r.empty() || r.front().isEmpty() ? QString() : r.front().front();
    }
    int userVersion() { return scalar(QStringLiteral("PRAGMA user_version")).toInt(); }
    QStringList names(const char* type) {
        QStringList out;
        for (const auto& r : rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = '%1' AND name NOT LIKE "
                                                 "'sqlite_%' ORDER BY name")
                                      .arg(QLatin1String(type))))
            out << r.front();
        return out;
    }
    QStringList columnNames(const QString& table) {
        QStringList out;
        for (const auto& r : rows(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table))) out << r.at(1);
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

}  // namespace velmor::test
