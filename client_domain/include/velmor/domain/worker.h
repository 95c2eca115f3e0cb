#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>

namespace velmor {

// Runs `fn` on `pool` and completes on the caller's thread with its result; an exception thrown by
// `fn` reaches the caller as it was thrown.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> runOnWorker(QThreadPool* pool, F fn) {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    pool->start([promise, fn = std::move(fn)]() mutable {
        promise->start();
        try {
            if constexpr (std::is_void_v<T>) {
                fn();
            } else {
                promise->addResult(fn());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    if constexpr (std::is_void_v<T>) {
        co_await future;
        future.waitForFinished();  // rethrows what fn threw
    } else {
        co_await future;
        co_return future.result();
    }
}

}  // namespace velmor
