/*
 * Drives a refusal log with bursts from several peers and counts what reaches the log. Each peer
 * has its own allowance of lines per period; what goes beyond it is only counted, and comes out as
 * one summary when a later refusal finds the period over or when the log object is destroyed.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_reader.h"
#include "refusal_log.h"

using quorbal::Engine::Test::RefusalLog;
using quorbal::Testing::logCount;
using namespace std::chrono_literals;

namespace {

size_t linesOf(const std::string& peer) {
    size_t count = 0;
    for (const auto& message : quorbal::Testing::logMessages())
        count += message.rfind("Refused GET /x from " + peer + " #", 0) == 0 ? 1 : 0;
    return count;
}

}  // namespace

TEST(RefusalLog, APeerKeptRefusedGetsAFewLinesAndThenOneSummaryPerPeriod) {
    const auto period = 300ms;
    {
        RefusalLog refusals(period);
        const auto refuse = [&refusals](const std::string& peer, int number) {
            refusals.warn(peer, "Refused GET /x from " + peer + " #" + std::to_string(number) + ";");
        };
        // With 500 refusals and 480 expected in the summary, 20 are written in full.
        for (int i = 0; i < 500; ++i) refuse("192.0.2.7", i);
        refuse("192.0.2.8", 0);
        EXPECT_EQ(linesOf("192.0.2.7"), RefusalLog::kLinesPerPeriod);
        EXPECT_EQ(linesOf("192.0.2.8"), 1u) << "another peer is not held back by the first";
        EXPECT_EQ(logCount("480 more requests from 192.0.2.7 refused since the line above about it;"), 0u)
            << "not before the period is over";

        std::this_thread::sleep_for(period + 100ms);
        // The next refusal of any peer summarises the periods that are over.
        refuse("192.0.2.9", 0);
        EXPECT_EQ(logCount("480 more requests from 192.0.2.7 refused since the line above about it;"), 1u);
        EXPECT_EQ(linesOf("192.0.2.9"), 1u);
        refuse("192.0.2.7", 500);
        EXPECT_EQ(linesOf("192.0.2.7"), RefusalLog::kLinesPerPeriod + 1) << "a new period writes again";
        // Number 500 and these 29 make 30 in the new period: 20 are written and 10 are left for
        // the summary at the closing brace.
        for (int i = 501; i < 530; ++i) refuse("192.0.2.7", i);
    }
    // What is still counted when the log ends is summarised then.
    EXPECT_EQ(logCount("10 more requests from 192.0.2.7 refused since the line above about it;"), 1u);
    EXPECT_EQ(logCount("more requests from 192.0.2.8 refused since the line above about it;"), 0u);
}
