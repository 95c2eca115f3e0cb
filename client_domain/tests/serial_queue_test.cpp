#include "velmor/domain/clock.h"
#include "velmor/domain/serial_queue.h"
#include "velmor/test/support.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

using namespace velmor;
using namespace std::chrono_literals;

namespace {
QCoro::Task<void> delay(int ms) {
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}
}  // namespace

TEST(SerialQueue, RunsOneAtATimeInCallOrder) {
    SerialQueue queue;
    std::vector<int> log;
    int running = 0, maxRunning = 0;
    auto op = [&](int n, int ms) {
        return queue.run([&, n, ms]() -> QCoro::Task<int> {
            ++running;
            maxRunning = std::max(maxRunning, running);
            log.push_back(n);
            co_await delay(ms);
            log.push_back(-n);
            --running;
            co_return n * 10;
        });
    };
    // Earlier calls take longer: without the queue they would finish out of order.
    auto a = op(1, 30);
    auto b = op(2, 1);
    auto c = op(3, 10);
    EXPECT_EQ(test::runTask(std::move(c)), 30);
    EXPECT_EQ(test::runTask(std::move(a)), 10);
    EXPECT_EQ(test::runTask(std::move(b)), 20);
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_EQ(maxRunning, 1);
    EXPECT_FALSE(queue.isBusy());
}

TEST(SerialQueue, FailureReleasesTheTurn) {
    SerialQueue queue;
    auto failing = queue.run([]() -> QCoro::Task<void> {
        co_await delay(1);
        throw std::runtime_error("boom");
    });
    auto next = queue.run([]() -> QCoro::Task<int> { co_return 7; });
    EXPECT_THROW(test::runTask(std::move(failing)), std::runtime_error);
    EXPECT_EQ(test::runTask(std::move(next)), 7);
    EXPECT_FALSE(queue.isBusy());
}

TEST(SerialQueue, LongQueueDoesNotNestStacks) {
    SerialQueue queue;
    std::vector<QCoro::Task<void>> tasks;
    int done = 0;
    for (int i = 0; i < 20000; ++i) {
        tasks.push_back(queue.run([&]() -> QCoro::Task<void> {
            ++done;
            co_return;
        }));
    }
    for (auto& t : tasks) test::runTask(std::move(t));
    EXPECT_EQ(done, 20000);
}
