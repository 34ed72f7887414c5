#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "wait_until.h"
#include "watchdog_feeder.h"

using namespace std::chrono_literals;

// Pings keep coming on the feeder's own thread while the caller is busy elsewhere.
TEST(WatchdogFeeder, PingsOnItsOwnThreadAtTheInterval) {
    std::atomic<int> pings{0};
    quorbal::WatchdogFeeder feeder(5ms, [&pings] { ++pings; });
    EXPECT_TRUE(quorbal::Testing::waitUntil([&pings] { return pings.load() >= 3; }, 10s, 1ms));
}

// The end of a stop does not wait out the interval (a restart would hang for it), and a feeder ended
// before its first interval never pinged; without a watchdog there is no thread at all.
TEST(WatchdogFeeder, EndsAtOnceWithoutPingingEarly) {
    std::atomic<int> pings{0};
    { quorbal::WatchdogFeeder feeder(1h, [&pings] { ++pings; }); }
    { quorbal::WatchdogFeeder feeder(0ms, [&pings] { ++pings; }); }
    EXPECT_EQ(pings.load(), 0);
}
