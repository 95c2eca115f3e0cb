#include "velmor/domain/clock.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

using namespace velmor;
using namespace std::chrono_literals;

TEST(ManualClock, FiresDueTimersInTimeOrder) {
    ManualClock clock;
    const auto start = clock.now();
    std::vector<int> fired;
    clock.schedule(3s, [&] { fired.push_back(3); });
    clock.schedule(1s, [&] { fired.push_back(1); });
    const auto cancelled = clock.schedule(2s, [&] { fired.push_back(2); });
    clock.cancel(cancelled);
    clock.advance(2500ms);
    EXPECT_EQ(fired, std::vector<int>{1});
    clock.advance(1s);
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
    EXPECT_EQ(clock.now(), start.addMSecs(3500));
}

TEST(PeriodicTimer, RepeatsUntilDestroyed) {
    auto clock = std::make_shared<ManualClock>();
    int ticks = 0;
    {
        PeriodicTimer timer(clock, 20s, [&] { ++ticks; });
        clock->advance(61s);
        EXPECT_EQ(ticks, 3);
    }
    clock->advance(60s);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(SystemClock, SleepResumesOnTheEventLoop) {
    auto clock = Clock::system();
    const auto before = clock->now();
    test::runTask(clock->sleep(20ms));
    EXPECT_GE(before.msecsTo(clock->now()), 15);
}
