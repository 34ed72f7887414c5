#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorbal::Engine::Sync {

// How a reply of the monitoring service (or of the storage) bears on the pace of the worker.
enum class ReplyKind {
    Success,    // 2xx
    Transient,  // no reply, 408, 425, 429, 5xx (and anything else that is not an answer about the request)
    Refused,    // any other 4xx: the request itself is wrong
};
ReplyKind classifyStatus(int status);
// 401 and 403 speak about the token, not about the request.
bool isTokenRefusal(int status);

// The moment named by a Retry-After value (delay seconds or an HTTP date), in 100-nanosecond ticks
// since 1970; empty when the text is neither.
std::optional<std::int64_t> retryAfterTicks(const std::string& value, std::int64_t nowTicks);

// One shared cool-down for the worker: a hold the service asked for, and backoff after consecutive
// transient failures. Thread safe; time and chance are injected.
class ServicePace {
public:
    using Clock = std::function<std::int64_t()>;  // 100-nanosecond ticks since 1970
    using Random = std::function<double()>;       // uniform in [0, 1)

    static constexpr std::int64_t kTicksPerMs = 10000;
    static constexpr std::int64_t kLongestHoldMs = 3600000;
    // The backoff grows from the interval to the smaller of these two, but to at least two intervals:
    // a station that fails never asks more often, on average, than a healthy one.
    static constexpr std::int64_t kLongestBackoffMs = 120000;
    static constexpr std::int64_t kBackoffIntervals = 6;
    static constexpr std::int64_t kLeastBackoffIntervals = 2;

    ServicePace(Clock clock, Random random);

    // What the service (`source`: "monitoring" or "storage") answered. A 429 or 503 with a usable
    // Retry-After holds that source until then (at most an hour); another transient reply, or none at
    // all, fails the pass; any other answer makes it a pass that reached the service.
    void noteReply(const std::string& source, int status, const std::optional<std::string>& retryAfter);
    void noteNoReply();
    // A pass that reached the service ends the backoff; one that only failed lengthens it.
    void endPass();
    // The next pass is the first of a new start: it is spread over the interval too.
    void spreadNextPass();

    struct Hold {
        std::int64_t untilTicks = 0;
        std::string reason;
    };
    // The hold in force for the source, if any.
    std::optional<Hold> hold(const std::string& source) const;
    // The latest hold of any source, while in force.
    std::optional<Hold> currentHold() const;
    int consecutiveFailures() const;

    // Milliseconds to wait before the next pass, for passes `intervalMs` apart: the interval itself on
    // a healthy day; full-jitter backoff after failures; a random part of the interval for the first
    // pass after the start, a hold or a backoff; no more than the interval while a hold lasts.
    std::int64_t nextWaitMs(std::int64_t intervalMs);
    // The upper bound of the backoff after `failures` consecutive failures.
    static std::int64_t backoffCapMs(std::int64_t intervalMs, int failures);

private:
    Clock clock_;
    Random random_;
    mutable std::mutex mutex_;
    std::map<std::string, Hold> holds_;
    int failures_ = 0;
    bool pass_failed_ = false;
    bool pass_answered_ = false;
    bool spread_next_ = true;  // the next pass starts after a random part of the interval
};

}  // namespace quorbal::Engine::Sync
