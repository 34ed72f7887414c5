#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace quorbal {

class CappedDailySink;

// The one daily logger of the process. `init` runs once, first thing at start-up.
// The daily file is written in blocks: warnings and errors go out at once with every line before
// them, other lines when `flushIfDue` finds them old enough, and the process's end (its return from
// main, exit, a terminate) writes out the rest. The holder lives until the process ends.
class LogHolder {
public:
    static LogHolder& instance();
    ~LogHolder();

    // Creates the folder with its parents and opens today's file; throws when the folder cannot be made.
    void init(const std::string& logFolder);
    // Where no log folder can be had (a read-only or full disk): the lines go to standard error.
    void initStandardError();
    std::shared_ptr<spdlog::logger> logger() const;
    std::string logFolder() const;
    // The most a day's file may hold; zero or less: no cap. Until it is set, kDefaultDayCap.
    void setDayCap(std::int64_t bytes);
    static constexpr std::int64_t kDefaultDayCap = std::int64_t{100} << 20;

    // Writes out the daily file's waiting lines once the oldest is CappedDailySink::kFlushAge old.
    // Called every kFlushTick, a line reaches the file within a second.
    void flushIfDue();
    static constexpr std::chrono::milliseconds kFlushTick{250};

private:
    LogHolder();
    // Takes the logger with the agent's line format; the caller holds mutex_.
    void adopt(std::shared_ptr<spdlog::logger> logger, const std::string& lineEnd);

    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CappedDailySink> sink_;
    std::string log_folder_;
};

}  // namespace quorbal
