/*
 * Checks that a write failure is remembered until a success, and that lost predictions are
 * reported at most once a minute, on time points passed in.
 */
#include <gtest/gtest.h>

#include "recording_health.h"

namespace quorbal::Engine::Test {
namespace {

using namespace std::chrono_literals;

TEST(RecordingHealth, AFailureHoldsUntilAWriteSucceedsAndLostPredictionsAreLoggedOnceAMinute) {
    RecordingHealth health;
    EXPECT_FALSE(health.failing());
    health.failed("database or disk is full");
    EXPECT_EQ(health.failing(), std::optional<std::string>("database or disk is full"));
    health.succeeded();
    EXPECT_FALSE(health.failing());

    const std::chrono::steady_clock::time_point start{};
    EXPECT_TRUE(health.predictionLost(start));
    EXPECT_FALSE(health.predictionLost(start + 30s));
    EXPECT_FALSE(health.predictionLost(start + 59s));
    EXPECT_TRUE(health.predictionLost(start + 60s));
    // The two losses at 30 and 59 seconds returned false but still count.
    EXPECT_EQ(health.lostPredictions(), 4u);
}

}  // namespace
}  // namespace quorbal::Engine::Test
