/*
 * Deletes daily log files once they are too old, on a background thread that wakes at a fixed
 * interval to look for a new local date. When the date differs from the one last pruned on, it
 * reads the day count and removes files by the date in their names, not by file times. The mutex
 * guards the stop flag, which the destructor sets before it wakes and joins the thread.
 */
#include "log_retention.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timespan.h>
#include <spdlog/spdlog.h>

#include "log_holder.h"

namespace quorbal {
namespace {

constexpr const char* kPrefix = "sightra_";
constexpr const char* kSuffix = ".log";
constexpr std::size_t kDateLength = 10;  // YYYY-MM-DD

std::string dateText(const Poco::DateTime& date) {
    return Poco::DateTimeFormatter::format(date, "%Y-%m-%d");
}

// The date a daily file is named for, or empty when the name is not one of them.
std::string fileDate(const std::string& name) {
    const std::string prefix = kPrefix;
    const std::string suffix = kSuffix;
    if (name.size() != prefix.size() + kDateLength + suffix.size()) return {};
    if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return {};
    const std::string date = name.substr(prefix.size(), kDateLength);
    Poco::DateTime parsed;
    int zone = 0;
    // Formatting the parsed date must give back the same ten characters, so that pruneLogFiles can
    // compare dates as text.
    if (!Poco::DateTimeParser::tryParse("%Y-%m-%d", date, parsed, zone) || dateText(parsed) != date) return {};
    return date;
}

Poco::DateTime localToday() {
    const Poco::LocalDateTime now;
    return Poco::DateTime(now.year(), now.month(), now.day());
}

}  // namespace

std::size_t pruneLogFiles(const std::string& folder, std::int64_t keepDays, const Poco::DateTime& today) {
    namespace fs = std::filesystem;
    if (keepDays <= 0) return 0;
    // With keepDays 7 and today 2024-05-10, six days are subtracted: 2024-05-04 is the oldest kept
    // and 2024-05-03 goes.
    const Poco::DateTime day(today.year(), today.month(), today.day());
    // ISO dates order as text.
    const std::string oldestKept = dateText(day - Poco::Timespan(static_cast<int>(keepDays - 1), 0, 0, 0, 0));
    // Collected first, because it is unspecified whether a walk still sees files removed during
    // it. A folder that cannot be opened gives an empty list.
    std::vector<fs::path> old;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string date = fileDate(entry->path().filename().string());
        if (!date.empty() && date < oldestKept) old.push_back(entry->path());
    }
    std::size_t removed = 0;
    for (const auto& path : old) {
        std::error_code ignored;
        if (fs::remove(path, ignored)) ++removed;
    }
    return removed;
}

LogRetention::LogRetention(std::string folder, DaysSetting keepDays, std::chrono::milliseconds checkEvery)
    : folder_(std::move(folder)), keep_days_(std::move(keepDays)), check_every_(checkEvery) {
    worker_ = std::thread([this] { run(); });
}

LogRetention::~LogRetention() {
    {
        // Set under the mutex, or the notification could fall between the worker's check and its
        // wait and be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void LogRetention::run() {
    std::string prunedOn;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const std::string today = dateText(localToday());
        if (today != prunedOn) {
            // Unlocked while pruning, so the destructor can set the flag meanwhile; its join still
            // waits for the round to finish.
            lock.unlock();
            pruneToday();
            lock.lock();
            // Recorded even when the round failed, so the next attempt comes with the next date.
            prunedOn = today;
        }
        wake_.wait_for(lock, check_every_, [this] { return stopping_; });
    }
}

void LogRetention::pruneToday() {
    auto logger = LogHolder::instance().logger();
    // An exception leaving the thread's function would terminate the process.
    try {
        const std::int64_t keepDays = keep_days_();
        const std::size_t removed = pruneLogFiles(folder_, keepDays, localToday());
        if (removed > 0) logger->info("Removed {} log files older than {} days;", removed, keepDays);
    } catch (const std::exception& error) {
        logger->warn("Log retention skipped: {};", error.what());
    }
}

}  // namespace quorbal
