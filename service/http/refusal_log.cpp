/*
 * Limits refusal warnings with one counting window per peer, all under one mutex. A refusal first
 * clears windows that are over, then finds or opens its peer's window, and is either written or
 * counted. No timer runs, so summaries wait for a later refusal or the destructor.
 */
#include "refusal_log.h"

#include <spdlog/spdlog.h>

#include "log_holder.h"

namespace quorbal::Engine::Test {

RefusalLog::RefusalLog(std::chrono::milliseconds period) : period_(period) {}

RefusalLog::~RefusalLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    sweepLocked(Clock::now(), true);
}

void RefusalLog::warn(const std::string& peer, const std::string& line) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Sweeping before the lookup lets a peer whose window is over start a new one with fresh
    // counts.
    if (now >= next_sweep_) sweepLocked(now, false);
    auto found = windows_.find(peer);
    if (found == windows_.end()) {
        if (windows_.size() >= kMaxPeers) sweepLocked(now, true);
        found = windows_.emplace(peer, Window{now + period_}).first;
        if (now + period_ < next_sweep_) next_sweep_ = now + period_;
    }
    Window& window = found->second;
    // Of 25 refusals in one window, 20 are written and 5 are left for the summary.
    if (window.logged == kLinesPerPeriod) {
        ++window.unlogged;
        return;
    }
    ++window.logged;
    LogHolder::instance().logger()->warn("{}", line);
}

void RefusalLog::summariseLocked(const std::string& peer, const Window& window) {
    if (window.unlogged == 0) return;
    LogHolder::instance().logger()->warn("{} more requests from {} refused since the line above about it;",
                                         window.unlogged, peer);
}

void RefusalLog::sweepLocked(Clock::time_point now, bool all) {
    // Rebuilt as the earliest end among the windows that stay, so calls before that time skip the
    // walk.
    next_sweep_ = Clock::time_point::max();
    for (auto window = windows_.begin(); window != windows_.end();) {
        if (all || window->second.ends <= now) {
            summariseLocked(window->first, window->second);
            window = windows_.erase(window);
        } else {
            if (window->second.ends < next_sweep_) next_sweep_ = window->second.ends;
            ++window;
        }
    }
}

}  // namespace quorbal::Engine::Test
