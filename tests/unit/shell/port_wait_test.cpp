#include <gtest/gtest.h>

#include "port_wait.h"

namespace quorbal {
namespace {

using namespace std::chrono_literals;

TEST(PortWait, RetriesEveryFewSecondsAndLogsOnceAMinute) {
    PortWait wait(5555);
    const PortWait::Clock::time_point start{};
    EXPECT_FALSE(wait.waiting());
    EXPECT_FALSE(wait.retryDue(start));

    const auto first = wait.failed("Net Exception: Address already in use: 0.0.0.0:5555", start);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "port 5555 is in use (Net Exception: Address already in use: 0.0.0.0:5555); trying again "
                      "every second, 1 attempt(s) so far;");
    EXPECT_EQ(wait.stateText(), "port 5555 is in use");
    EXPECT_FALSE(wait.retryDue(start + 500ms));
    EXPECT_TRUE(wait.retryDue(start + 1s));

    // The attempts of the next minute are not logged; the first after it is, with the count.
    for (int i = 1; i < 60; ++i) EXPECT_FALSE(wait.failed("Address already in use", start + i * 1s)) << i;
    const auto later = wait.failed("Address already in use", start + 60s);
    ASSERT_TRUE(later);
    EXPECT_NE(later->find("61 attempt(s) so far"), std::string::npos) << *later;

    // Another reason is named as it is.
    EXPECT_FALSE(wait.failed("Permission denied", start + 62s));
    EXPECT_EQ(wait.stateText(), "port 5555 cannot be served: Permission denied");

    EXPECT_TRUE(wait.served());
    EXPECT_FALSE(wait.waiting());
    EXPECT_FALSE(wait.served());
    // A new wait starts its log afresh.
    EXPECT_TRUE(wait.failed("Address already in use", start + 63s));
}

}  // namespace
}  // namespace quorbal
