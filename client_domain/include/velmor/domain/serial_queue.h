#pragma once

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmor {

// Runs asynchronous operations one at a time, in call order (a FIFO async mutex). An operation that
// calls back into the same queue while it holds it would wait for itself: inner steps take the
// already-held path instead.
class SerialQueue {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<struct SerialQueueState> state) : m_state(std::move(state)) {}
        Guard(Guard&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        std::shared_ptr<struct SerialQueueState> m_state;
    };

    SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Awaitable that completes when this caller's turn has come; the guard ends the turn.
    class TurnAwaiter {
    public:
        explicit TurnAwaiter(std::shared_ptr<SerialQueueState> state) : m_state(std::move(state)) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<> h);
        Guard await_resume() { return Guard(m_state); }

    private:
        std::shared_ptr<SerialQueueState> m_state;
    };
    TurnAwaiter acquire() { return TurnAwaiter(m_state); }

    // Runs `fn` (returning a QCoro::Task) in turn and returns its result.
    template <typename F>
    auto run(F fn) -> std::invoke_result_t<F> {
        Guard guard = co_await acquire();
        co_return co_await fn();
    }

    bool isBusy() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<struct SerialQueueState> m_state;
};

struct SerialQueueState {
    bool busy = false;
    std::deque<std::coroutine_handle<>> waiters;
};

}  // namespace velmor
