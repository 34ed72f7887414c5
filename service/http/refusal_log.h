#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace quorbal::Engine::Test {

// The warning lines of refused requests, a few per peer and period: a peer that keeps being refused
// gets its first kLinesPerPeriod lines written, and the rest counted and summarised in one line once
// the period is over (at the next refusal of any peer, or when this ends).
class RefusalLog {
public:
    explicit RefusalLog(std::chrono::milliseconds period);
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // `line` is the whole warning, made safe for the log already.
    void warn(const std::string& peer, const std::string& line);

    static constexpr std::size_t kLinesPerPeriod = 20;
    // Peers followed at once; past it every window is summarised and forgotten.
    static constexpr std::size_t kMaxPeers = 4096;

private:
    using Clock = std::chrono::steady_clock;
    struct Window {
        Clock::time_point ends;
        std::size_t logged = 0;
        std::size_t unlogged = 0;
    };
    void summariseLocked(const std::string& peer, const Window& window);
    // Summarises and forgets the windows over by `now` (all of them with `all`).
    void sweepLocked(Clock::time_point now, bool all);

    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
    Clock::time_point next_sweep_ = Clock::time_point::min();
};

}  // namespace quorbal::Engine::Test
