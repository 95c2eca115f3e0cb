#pragma once

#include <cstdint>
#include <memory>

namespace velmor {

// The one guard of every screen step that waits. A screen controller owns a ScreenLifetime; a
// coroutine takes a ticket before its first co_await and, after each await, returns at once when
// the ticket says the screen has gone (the controller was destroyed or its screen dismissed):
//
//     const auto alive = m_lifetime.ticket();
//     auto answer = co_await api->call();
//     if (!alive) co_return;
//
// The ticket never touches the controller, so it is safe to test after the controller is deleted.
class ScreenLifetime {
public:
    class Ticket {
    public:
        explicit operator bool() const { return !m_alive.expired(); }

    private:
        friend class ScreenLifetime;
        explicit Ticket(std::weak_ptr<const int> alive) : m_alive(std::move(alive)) {}
        std::weak_ptr<const int> m_alive;
    };

    ScreenLifetime() = default;
    ScreenLifetime(const ScreenLifetime&) = delete;
    ScreenLifetime& operator=(const ScreenLifetime&) = delete;

    Ticket ticket() const { return Ticket(m_alive); }
    // The screen went away while its controller lives on: every ticket taken so far goes dead.
    void end() { m_alive = std::make_shared<const int>(0); }

private:
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
};

// A newer request of one kind wins over a late answer to an older one.
class RequestGeneration {
public:
    std::uint64_t next() { return ++m_current; }
    bool isCurrent(std::uint64_t generation) const { return generation == m_current; }
    // Answers still in flight become stale (the screen was reset).
    void invalidate() { ++m_current; }

private:
    std::uint64_t m_current = 0;
};

}  // namespace velmor
