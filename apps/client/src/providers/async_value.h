#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmor {

// One asynchronous value, computed on the first read and kept until invalidated; the next read after
// invalidate() computes it again. Readers that arrive during a computation share it. A failed
// computation is kept like a value (every reader gets the failure) until invalidated. UI thread only.
template <typename T>
class AsyncValue {
public:
    using Compute = std::function<QCoro::Task<T>()>;

    explicit AsyncValue(Compute compute) : m_compute(std::move(compute)) {}
    AsyncValue(const AsyncValue&) = delete;
    AsyncValue& operator=(const AsyncValue&) = delete;

    QCoro::Task<T> get() {
        if (!m_current) begin();
        QFuture<T> future = *m_current;
        co_await future;
        T value = future.result();  // rethrows the computation's failure
        co_return T(value);
    }

    void invalidate() {
        m_current.reset();
        ++m_generation;
    }

    // The finished value, when the current computation has one.
    std::optional<T> peek() const {
        if (!m_current || !m_current->isFinished() || m_current->resultCount() == 0) return std::nullopt;
        try {
            return m_current->result();
        } catch (...) {
            return std::nullopt;
        }
    }
    // Counts invalidations (for readers that want to know whether a value is stale).
    quint64 generation() const { return m_generation; }

private:
    static QCoro::Task<void> fill(Compute compute, std::shared_ptr<QPromise<T>> promise) {
        try {
            auto task = compute();
            T value = co_await task;
            promise->addResult(std::move(value));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    }

    void begin() {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        m_current = promise->future();
        fill(m_compute, promise);  // runs on; the future carries its end
    }

    Compute m_compute;
    std::optional<QFuture<T>> m_current;
    quint64 m_generation = 0;
};

}  // namespace velmor
