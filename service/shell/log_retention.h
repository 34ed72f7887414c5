#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/DateTime.h>

namespace quorbal {

// Removes the daily log files ("sightra_YYYY-MM-DD.log") of the folder dated `keepDays` days or more
// before `today`, so that today and the keepDays - 1 days before it remain. Today's file and later
// ones are never removed; a keepDays of 0 or less keeps everything. Returns how many went.
std::size_t pruneLogFiles(const std::string& folder, std::int64_t keepDays, const Poco::DateTime& today);

// Prunes the log folder at once and then whenever the local date has changed, on a thread of its own
// until destroyed. The number of days is read anew each time; a failure to read it skips that round.
class LogRetention {
public:
    using DaysSetting = std::function<std::int64_t()>;

    LogRetention(std::string folder, DaysSetting keepDays,
                 std::chrono::milliseconds checkEvery = std::chrono::minutes(10));
    ~LogRetention();
    LogRetention(const LogRetention&) = delete;
    LogRetention& operator=(const LogRetention&) = delete;

private:
    void run();
    void pruneToday();

    std::string folder_;
    DaysSetting keep_days_;
    std::chrono::milliseconds check_every_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace quorbal
