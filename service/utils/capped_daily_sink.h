#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>

namespace quorbal {

// The daily log file with a size cap per day: once a day's file holds the cap, one line says so and
// the day's further lines are only counted; the next day's file opens with the count.
// Lines are buffered, not written one by one: a warning or an error goes to the disk at once with
// every line before it; lighter lines wait until `flushIfDue` finds the oldest of them kFlushAge old.
class CappedDailySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFlushAge{750};

    // `basePath` as for the daily file sink (folder/name.log gives folder/name_YYYY-MM-DD.log).
    CappedDailySink(const std::string& basePath, std::int64_t capBytes,
                    std::function<Clock::time_point()> clock = Clock::now);

    // Zero or less: no cap.
    void setCap(std::int64_t capBytes);
    // Writes the buffered lines out once the oldest has waited kFlushAge; called on a timer.
    void flushIfDue();

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;
    void set_pattern_(const std::string& pattern) override;

private:
    // The day of a line in local time, as yyyymmdd.
    static int dayOf(spdlog::log_clock::time_point time);
    // A line of the sink's own, at the time and with the logger name of `like`.
    void note(const spdlog::details::log_msg& like, const std::string& text);
    void startDay(int day, spdlog::log_clock::time_point time);
    void markWaiting();

    std::string base_path_;
    spdlog::sinks::daily_file_sink_st file_;
    std::int64_t cap_;
    int day_ = 0;
    std::int64_t written_ = 0;  // bytes of the day's file, as far as this sink knows
    std::uint64_t unwritten_ = 0;
    bool full_ = false;
    std::function<Clock::time_point()> clock_;
    std::optional<Clock::time_point> waiting_since_;  // the oldest line not yet flushed
};

}  // namespace quorbal
