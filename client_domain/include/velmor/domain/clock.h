#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QTimeZone>
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace velmor {

// The source of "now" and of timers, injected so time rules are tested without sleeping.
class Clock {
public:
    using TimerId = quint64;
    virtual ~Clock();

    virtual QDateTime now() const = 0;
    qint64 nowSecs() const { return now().toSecsSinceEpoch(); }

    // Calls `fn` once after `delay` unless cancelled first.
    virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    virtual void cancel(TimerId id) = 0;

    // Completes after `delay`.
    QCoro::Task<void> sleep(std::chrono::milliseconds delay);

    // The process clock: wall time and Qt timers.
    static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;
    QDateTime now() const override;
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    std::unique_ptr<QObject> m_context;
    std::map<TimerId, QObject*> m_timers;
    TimerId m_next = 1;
};

// A clock that moves only when told; due timers fire in time order during `advance`.
class ManualClock final : public Clock {
public:
    ManualClock();
    explicit ManualClock(QDateTime start);
    QDateTime now() const override { return m_now; }
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancel(TimerId id) override;

    void set(const QDateTime& t) { m_now = t.toUTC(); }
    void advance(std::chrono::milliseconds by);
    std::size_t pendingTimers() const { return m_timers.size(); }

private:
    struct Pending {
        QDateTime due;
        TimerId id;
        std::function<void()> fn;
    };
    QDateTime m_now;
    std::map<TimerId, Pending> m_timers;
    TimerId m_next = 1;
};

// A repeating timer over a Clock; stops when destroyed.
class PeriodicTimer {
public:
    PeriodicTimer(std::shared_ptr<Clock> clock, std::chrono::milliseconds interval, std::function<void()> fn);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

private:
    void arm();
    std::shared_ptr<Clock> m_clock;
    std::chrono::milliseconds m_interval;
    std::function<void()> m_fn;
    std::shared_ptr<bool> m_alive;
    Clock::TimerId m_id = 0;
};

}  // namespace velmor
