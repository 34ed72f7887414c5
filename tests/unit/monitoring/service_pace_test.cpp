/*
 * Checks the pacing of repeated passes against a remote service: how reply statuses are sorted,
 * how Retry-After is read, and how long to wait before the next pass. The pacing tests drive a
 * ServicePace through a fake clock and a fake random source, so expected waits can be given as
 * plain numbers. Replies are noted during a pass, endPass settles whether that pass counted as a
 * failure, and nextWaitMs then gives the wait. That wait depends on earlier calls, so the order of
 * the calls within a test matters.
 */
#include "service_pace.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorbal::Engine::Sync {
namespace {

// A tick is 100 ns, so 7 seconds are 70,000,000 ticks.
constexpr std::int64_t kTicksPerSecond = 10000000;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kStart = 1'700'000'000LL * kTicksPerSecond;

TEST(ServicePaceReplies, StatusesFallIntoTheirKinds) {
    // Status 0 and the redirect 302 count as Transient along with the 5xx rows, while 408, 425 and
    // 429 are the 4xx rows that do not count as Refused.
    const struct {
        int status;
        ReplyKind kind;
    } rows[] = {
        {200, ReplyKind::Success},   {201, ReplyKind::Success},   {204, ReplyKind::Success},
        {0, ReplyKind::Transient},   {302, ReplyKind::Transient}, {408, ReplyKind::Transient},
        {425, ReplyKind::Transient}, {429, ReplyKind::Transient}, {500, ReplyKind::Transient},
        {503, ReplyKind::Transient}, {504, ReplyKind::Transient}, {400, ReplyKind::Refused},
        {401, ReplyKind::Refused},   {403, ReplyKind::Refused},   {404, ReplyKind::Refused},
        {409, ReplyKind::Refused},   {413, ReplyKind::Refused},   {422, ReplyKind::Refused},
    };
    for (const auto& row : rows) EXPECT_EQ(classifyStatus(row.status), row.kind) << "case: " << row.status;
    // A token refusal is narrower than Refused: 400 and 422 are Refused too, yet say nothing
    // against the token.
    EXPECT_TRUE(isTokenRefusal(401));
    EXPECT_TRUE(isTokenRefusal(403));
    EXPECT_FALSE(isTokenRefusal(400));
    EXPECT_FALSE(isTokenRefusal(422));
}

TEST(ServicePaceReplies, RetryAfterReadsSecondsAndTheThreeDateForms) {
    // The dates are read against kStart, 22:13:20, so 22:13:50 gives 30 and 22:13:10 gives -10. A
    // past date is still readable, whereas a negative number of seconds is not. The huge number
    // does not fit 64 bits and must end at 31,536,000 seconds instead of wrapping.
    const struct {
        const char* name;
        std::string value;
        std::optional<std::int64_t> secondsFromStart;  // empty: unreadable
    } rows[] = {
        {"seconds", "7", 7},
        {"seconds with blanks", " 120 ", 120},
        {"zero", "0", 0},
        {"IMF date", "Tue, 14 Nov 2023 22:13:50 GMT", 30},
        {"RFC 850 date", "Tuesday, 14-Nov-23 22:14:20 GMT", 60},
        {"asctime date", "Tue Nov 14 22:13:30 2023", 10},
        {"date in the past", "Tue, 14 Nov 2023 22:13:10 GMT", -10},
        {"huge number held to a year", "99999999999999999999999", 365LL * 24 * 3600},
        {"negative", "-5", std::nullopt},
        {"fraction", "1.5", std::nullopt},
        {"word", "soon", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto until = retryAfterTicks(row.value, kStart);
        // Stops at a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(until.has_value(), row.secondsFromStart.has_value()) << "case: " << row.name;
        if (until) {
            EXPECT_EQ(*until - kStart, *row.secondsFromStart * kTicksPerSecond) << "case: " << row.name;
        }
    }
}

// The callbacks read now_ and chance_ at each call, so a test steers a pace that already exists by
// changing these fields. They are declared before pace_ and are therefore initialised before it.
class ServicePaceTest : public ::testing::Test {
protected:
    void advanceMs(std::int64_t ms) { now_ += ms * ServicePace::kTicksPerMs; }

    std::atomic<std::int64_t> now_{kStart};
    double chance_ = 0.5;
    ServicePace pace_{[this] { return now_.load(); }, [this] { return chance_; }};
};

TEST_F(ServicePaceTest, FirstPassIsSpreadOverTheIntervalThenThePaceIsNominal) {
    chance_ = 0.25;
    // 0.25 of 20000 ms. The spread applies once, and the next call already returns the full
    // interval.
    EXPECT_EQ(pace_.nextWaitMs(20000), 5000);
    EXPECT_EQ(pace_.nextWaitMs(20000), 20000);
    pace_.noteReply("monitoring", 200, std::nullopt);
    pace_.endPass();
    EXPECT_EQ(pace_.nextWaitMs(20000), 20000);
    chance_ = 0.9999999;
    ServicePace late{[this] { return now_.load(); }, [this] { return chance_; }};
    EXPECT_LT(late.nextWaitMs(20000), 20000) << "within [0, interval)";
}

TEST_F(ServicePaceTest, BackoffStaysWithinItsJitteredBoundsAndASuccessEndsIt) {
    // Uses up the spread, so that the 10000 expected near the end can only come from the recovery
    // after the backoff.
    pace_.nextWaitMs(20000);  // the spread first pass
    // The cap doubles the interval for each failure until a ceiling stops it. At 20 s it runs 40,
    // 80 and then 120 s, since 160 s would pass six intervals. At 300 s the two-minute ceiling
    // would fall below the interval itself, so two intervals, 600 s, apply from the first failure
    // on.
    const struct {
        int failures;
        std::int64_t intervalMs;
        std::int64_t capMs;  // the upper bound of the wait
    } rows[] = {
        // Six intervals bound it up to a 20 s interval,
        {1, 20000, 40000},   {2, 20000, 80000},   {3, 20000, 120000},  {4, 20000, 120000},
        {40, 20000, 120000}, {1, 1000, 2000},     {2, 1000, 4000},     {3, 1000, 6000},
        {62, 1000, 6000},    {2, 10000, 40000},   {3, 10000, 60000},   {9, 10000, 60000},
        // two minutes above it,
        {1, 30000, 60000},   {2, 30000, 120000},  {5, 30000, 120000},  {1, 60000, 120000},
        {8, 60000, 120000},
        // and never less than two intervals.
        {1, 300000, 600000}, {6, 300000, 600000}, {3, 3600000, 7200000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ServicePace::backoffCapMs(row.intervalMs, row.failures), row.capMs)
            << "case: " << row.failures << " failures, interval " << row.intervalMs;
        ServicePace pace{[this] { return now_.load(); }, [this] { return chance_; }};
        for (int i = 0; i < row.failures; ++i) {
            pace.noteNoReply();
            pace.endPass();
        }
        EXPECT_EQ(pace.consecutiveFailures(), std::min(row.failures, 62));
        // Repeated calls without an endPass between them leave the failure count alone, so each
        // draw is measured against the same cap.
        for (const double chance : {0.0, 0.5, 0.9999999}) {
            chance_ = chance;
            const std::int64_t wait = pace.nextWaitMs(row.intervalMs);
            EXPECT_GE(wait, 0) << "case: " << row.failures << " failures, chance " << chance;
            EXPECT_LE(wait, row.capMs) << "case: " << row.failures << " failures, chance " << chance;
            // The wait is the chance times the cap, from zero up: 0.5 of 40000 is 20000. The
            // tolerance of 1 ms allows for the fraction lost in whole milliseconds.
            EXPECT_NEAR(static_cast<double>(wait), chance * static_cast<double>(row.capMs), 1.0)
                << "case: " << row.failures << " failures, chance " << chance;
        }
        // However long it backed off, the pass that reaches the service brings back the nominal pace.
        pace.noteReply("monitoring", 204, std::nullopt);
        pace.endPass();
        // chance_ is still 0.9999999 from the loop above, so even the longest spread has to stay
        // below the interval.
        EXPECT_LT(pace.nextWaitMs(row.intervalMs), row.intervalMs) << "case: " << row.failures << " failures";
        EXPECT_EQ(pace.nextWaitMs(row.intervalMs), row.intervalMs) << "case: " << row.failures << " failures";
    }

    EXPECT_EQ(ServicePace::backoffCapMs(20000, 0), 20000);
    EXPECT_EQ(ServicePace::backoffCapMs(0, 5), 0);
    // This is 2^62, so doubling it once already overflows a signed 64-bit value.
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    EXPECT_EQ(ServicePace::backoffCapMs(kHuge, 3), std::numeric_limits<std::int64_t>::max()) << "saturates";

    for (const int status : {503, 429, 500, 408}) {
        pace_.noteReply("monitoring", status, std::nullopt);
        pace_.endPass();
    }
    EXPECT_EQ(pace_.consecutiveFailures(), 4);
    // Within one pass a single answer outweighs a transient failure, so the count drops from 4 to
    // 0 even though a 503 was noted first.
    pace_.noteReply("monitoring", 503, std::nullopt);
    pace_.noteReply("monitoring", 422, std::nullopt);  // an answer about the request: the service is there
    pace_.endPass();
    EXPECT_EQ(pace_.consecutiveFailures(), 0);
    chance_ = 0.5;
    EXPECT_EQ(pace_.nextWaitMs(20000), 10000) << "the first pass after a backoff is spread again";
    EXPECT_EQ(pace_.nextWaitMs(20000), 20000);
}

TEST_F(ServicePaceTest, RetryAfterHoldsItsSourceUntilThenCappedAtAnHour) {
    pace_.nextWaitMs(20000);
    pace_.noteReply("monitoring", 429, std::string("7"));
    pace_.endPass();
    EXPECT_EQ(pace_.consecutiveFailures(), 0) << "a hold is not a failure to back off from";
    ASSERT_TRUE(pace_.hold("monitoring"));
    EXPECT_EQ(pace_.hold("monitoring")->untilTicks, kStart + 7 * kTicksPerSecond);
    EXPECT_EQ(pace_.hold("monitoring")->reason, "monitoring answered 429 with Retry-After: 7");
    EXPECT_FALSE(pace_.hold("storage"));
    // The wait is the shorter of the interval and what remains of the hold: 7000 against 20000
    // here, 2000 against 7000 below.
    EXPECT_EQ(pace_.nextWaitMs(20000), 7000) << "no longer than the hold";
    EXPECT_EQ(pace_.nextWaitMs(2000), 2000) << "woken each interval meanwhile";
    // One millisecond short of the end the hold still stands, and at untilTicks itself it is over.
    advanceMs(6999);
    EXPECT_TRUE(pace_.hold("monitoring"));
    EXPECT_EQ(pace_.nextWaitMs(20000), 1);
    advanceMs(1);
    EXPECT_FALSE(pace_.hold("monitoring"));
    EXPECT_FALSE(pace_.currentHold());
    chance_ = 0.5;
    EXPECT_EQ(pace_.nextWaitMs(20000), 10000) << "the first pass after a hold is spread";

    pace_.noteReply("storage", 503, std::string("86400"));
    // The hold is visible as soon as the reply is noted, before any endPass. currentHold reports
    // it without naming a source, while hold answers for one source alone.
    ASSERT_TRUE(pace_.currentHold());
    // A day was asked for, 86400 seconds, but the hold ends after 3600. This limit is separate
    // from the year that retryAfterTicks allows.
    EXPECT_EQ(pace_.currentHold()->untilTicks - now_.load(), 3600 * kTicksPerSecond);
    EXPECT_FALSE(pace_.hold("monitoring"));

    // Only 429 and 503 hold; an unreadable or past Retry-After is a plain failure.
    ServicePace other{[this] { return now_.load(); }, [this] { return chance_; }};
    // Each row misses a hold for its own reason: 500 is not a holding status, "soon" cannot be
    // read, and "0" ends at the very moment it begins. With no hold in place, each pass counts as
    // a failure, hence 3.
    for (const auto& [status, value] : {std::pair<int, std::string>{500, "30"}, {429, "soon"}, {503, "0"}}) {
        other.noteReply("monitoring", status, value);
        EXPECT_FALSE(other.hold("monitoring")) << "case: " << status << " " << value;
        other.endPass();
    }
    EXPECT_EQ(other.consecutiveFailures(), 3);
}

}  // namespace
}  // namespace quorbal::Engine::Sync
