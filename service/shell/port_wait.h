#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorbal {

// While the local port cannot be had at start-up (another program holds it, or it is not allowed), the
// agent tries again every few seconds instead of running without its API, and says so once a minute.
class PortWait {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRetryPause{1};
    static constexpr std::chrono::seconds kLogPause{60};

    explicit PortWait(std::uint16_t port) : port_(port) {}

    // A bind failed: from now on `waiting`. Returns the line to log when one is due (the first failure,
    // then at most one a minute).
    std::optional<std::string> failed(const std::string& reason, Clock::time_point now = Clock::now());
    // The port is served: the wait ends; true when there was one.
    bool served();

    bool waiting() const { return waiting_; }
    bool retryDue(Clock::time_point now = Clock::now()) const;
    // "port 5555 is in use", or "port 5555 cannot be served: <reason>".
    std::string stateText() const;

private:
    std::uint16_t port_;
    bool waiting_ = false;
    std::string reason_;
    Clock::time_point last_try_{};
    std::optional<Clock::time_point> last_log_;
    std::uint64_t failures_ = 0;
};

}  // namespace quorbal
