/*
 * Runs a callback at a fixed interval on a background thread that the destructor stops and joins.
 * Without a positive interval and a callable, no thread starts.
 */
#include "watchdog_feeder.h"

namespace quorbal {

WatchdogFeeder::WatchdogFeeder(std::chrono::milliseconds interval, std::function<void()> ping)
    : interval_(interval), ping_(std::move(ping)) {
    if (interval_.count() > 0 && ping_) thread_ = std::thread([this] { run(); });
}

WatchdogFeeder::~WatchdogFeeder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WatchdogFeeder::run() {
    using Steady = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    Steady::time_point next = Steady::now() + interval_;
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        ping_();
        // Counted from the previous deadline, not from now, so the time spent in the ping does not
        // add up as drift.
        next += interval_;
        // A long pause (a suspended machine) does not owe the pings it missed.
        if (next < Steady::now()) next = Steady::now() + interval_;
    }
}

}  // namespace quorbal
