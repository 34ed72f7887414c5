#pragma once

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
class LogHolder {
public:
    static LogHolder& instance();

    // Creates the folder with its parents and opens today's file; throws when the folder cannot be made.
    void init(const std::string& logFolder);
    // Where no log folder can be had (a read-only or full disk): the lines go to standard error.
    void initStandardError();
    std::shared_ptr<spdlog::logger> logger() const;
    std::string logFolder() const;
    // The most a day's file may hold; zero or less: no cap. Until it is set, kDefaultDayCap.
    void setDayCap(std::int64_t bytes);
    static constexpr std::int64_t kDefaultDayCap = std::int64_t{100} << 20;

private:
    LogHolder() = default;
    // Takes the logger with the agent's line format; the caller holds mutex_.
    void adopt(std::shared_ptr<spdlog::logger> logger, const std::string& lineEnd);

    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CappedDailySink> sink_;
    std::string log_folder_;
};

}  // namespace quorbal
