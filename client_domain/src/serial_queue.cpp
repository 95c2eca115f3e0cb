#include "velmor/domain/serial_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace velmor {

bool SerialQueue::TurnAwaiter::await_ready() {
    if (!m_state->busy) {
        m_state->busy = true;
        return true;
    }
    return false;
}

void SerialQueue::TurnAwaiter::await_suspend(std::coroutine_handle<> h) { m_state->waiters.push_back(h); }

SerialQueue::SerialQueue() : m_state(std::make_shared<SerialQueueState>()) {}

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
