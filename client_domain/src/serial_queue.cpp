#include "velmor/domain/serial_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace velmor {

namespace {

struct TurnAwaiter {
    std::shared_ptr<SerialQueueState> state;
    bool await_ready() {
        if (!state->busy) {
            state->busy = true;
            return true;
        }
        return false;
    }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() {}
};

}  // namespace

SerialQueue::SerialQueue() : m_state(std::make_shared<SerialQueueState>()) {}

QCoro::Task<SerialQueue::Guard> SerialQueue::acquire() {
    auto state = m_state;
    co_await TurnAwaiter{state};
    co_return Guard(std::move(state));
}

bool SerialQueue::isBusy() const { return m_state->busy; }
std::size_t SerialQueue::waiting() const { return m_state->waiters.size(); }

SerialQueue::Guard& SerialQueue::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::exchange(other.m_state, nullptr);
    }
    return *this;
}

void SerialQueue::Guard::release() {
    auto state = std::exchange(m_state, nullptr);
    if (!state) return;
    if (state->waiters.empty()) {
        state->busy = false;
        return;
    }
    // The turn passes straight to the next waiter (busy stays set). It resumes from the event loop,
    // not from inside the releasing coroutine, so long queues never nest stacks.
    auto next = state->waiters.front();
    state->waiters.pop_front();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
}

}  // namespace velmor
