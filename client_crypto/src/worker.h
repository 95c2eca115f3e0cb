#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>

#include "velmor/domain/worker.h"

#include <openssl/crypto.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmor::crypto::detail {

// Callers pass a named closure (`auto work = [..]{..}; co_await onWorker(std::move(work));`): g++ 12
// destroys a closure temporary inside a co_await expression twice. For the same compiler, every
// co_await in this library stands alone in its statement (never inside a condition or an argument).
//
// Runs slow, self-contained work (key derivation, bulk encryption) on the shared thread pool and
// resumes the caller on its own thread. An exception of `fn` is rethrown to the caller as it was.
template <typename F>
auto onWorker(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = [fn = std::move(fn)]() mutable -> R {
        // Pool threads live on past their jobs (and sometimes past the process's leak check): leave
        // no per-thread OpenSSL state behind on them.
        struct StopOpenSsl {
            ~StopOpenSsl() { OPENSSL_thread_stop(); }
        } stop;
        return fn();
    };
    if constexpr (std::is_void_v<R>) {
        co_await runOnWorker(QThreadPool::globalInstance(), std::move(job));
    } else {
        R result = co_await runOnWorker(QThreadPool::globalInstance(), std::move(job));
        co_return result;
    }
}

}  // namespace velmor::crypto::detail
