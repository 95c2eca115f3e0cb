#include "velmor/domain/clock.h"

#include <QTimer>
#include <QTimeZone>

#include <coroutine>

namespace velmor {

Clock::~Clock() = default;

namespace {
struct SleepAwaiter {
    Clock* clock;
    std::chrono::milliseconds delay;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) { clock->schedule(delay, [h] { h.resume(); }); }
    void await_resume() const {}
};
}  // namespace

QCoro::Task<void> Clock::sleep(std::chrono::milliseconds delay) {
    SleepAwaiter wait{this, delay};  // named: g++ 12 mishandles braced temporaries in co_await
    co_await wait;
}

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

SystemClock::SystemClock() : m_context(std::make_unique<QObject>()) {}
SystemClock::~SystemClock() = default;

QDateTime SystemClock::now() const { return QDateTime::currentDateTimeUtc(); }

Clock::TimerId SystemClock::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    const TimerId id = m_next++;
    auto* timer = new QTimer(m_context.get());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, m_context.get(), [this, id, timer, fn = std::move(fn)] {
        m_timers.erase(id);
        timer->deleteLater();
        fn();
    });
    m_timers[id] = timer;
    timer->start(delay);
    return id;
}

void SystemClock::cancel(TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return;
    it->second->deleteLater();
    static_cast<QTimer*>(it->second)->stop();
    m_timers.erase(it);
}

ManualClock::ManualClock() : m_now(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)) {}
ManualClock::ManualClock(QDateTime start) : m_now(start.toUTC()) {}

Clock::TimerId ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    const TimerId id = m_next++;
    m_timers[id] = Pending{m_now.addMSecs(delay.count()), id, std::move(fn)};
    return id;
}

void ManualClock::cancel(TimerId id) { m_timers.erase(id); }

void ManualClock::advance(std::chrono::milliseconds by) {
    const QDateTime target = m_now.addMSecs(by.count());
    for (;;) {
        auto due = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            if (it->second.due <= target && (due == m_timers.end() || it->second.due < due->second.due)) due = it;
        }
        if (due == m_timers.end()) break;
        Pending p = std::move(due->second);
        m_timers.erase(due);
        if (p.due > m_now) m_now = p.due;
        p.fn();
    }
    m_now = target;
}

PeriodicTimer::PeriodicTimer(std::shared_ptr<Clock> clock, std::chrono::milliseconds interval,
                             std::function<void()> fn)
    : m_clock(std::move(clock)), m_interval(interval), m_fn(std::move(fn)), m_alive(std::make_shared<bool>(true)) {
    arm();
}

PeriodicTimer::~PeriodicTimer() {
    *m_alive = false;
    m_clock->cancel(m_id);
}

void PeriodicTimer::arm() {
    std::weak_ptr<bool> alive = m_alive;
    m_id = m_clock->schedule(m_interval, [this, alive] {
        auto a = alive.lock();
        if (!a || !*a) return;
        arm();
        m_fn();
    });
}

}  // namespace velmor
