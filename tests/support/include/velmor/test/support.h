#pragma once

#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <exception>
#include <functional>
#include <optional>

// Readable failure messages for Qt text and bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << "bytes(" << b.size() << ") " << b.left(200).toHex().toStdString(); }
QT_END_NAMESPACE

namespace velmor::test {

// A private application-data folder for one test. The XDG folders point into it for the test's
// life, so code that asks the platform for its standard folders lands here too.
class TempAppData {
public:
    TempAppData();
    ~TempAppData();
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    // The application-support folder the code under test should use.
    QString path() const;
    QString file(const QString& name) const { return QDir(path()).filePath(name); }
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldData, m_oldConfig;
    bool m_hadData = false, m_hadConfig = false;
};

// Runs a coroutine to completion on the real event loop of the test process and returns its result;
// an exception of the coroutine is rethrown here (QCoro::waitFor would hang on it).
namespace detail {
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error, QEventLoop& loop,
                        bool& finished) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    finished = true;
    loop.quit();
}
inline QCoro::Task<void> driveVoid(QCoro::Task<void> task, std::exception_ptr& error, QEventLoop& loop, bool& finished) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    finished = true;
    loop.quit();
}
}  // namespace detail

template <typename T>
T runTask(QCoro::Task<T>&& task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool finished = false;
    auto driver = detail::drive<T>(std::move(task), result, error, loop, finished);
    if (!finished) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<void>&& task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool finished = false;
    auto driver = detail::driveVoid(std::move(task), error, loop, finished);
    if (!finished) loop.exec();
    if (error) std::rethrow_exception(error);
}

// Runs `call` and returns the E it throws; a call that throws nothing (or something else) is a test
// failure and gives nothing.
template <typename E>
std::optional<E> thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "expected a failure";
    return std::nullopt;
}

// Spins the event loop until `done` holds or `timeout` passes; returns whether it held.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velmor::test
