#include "capped_daily_sink.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include <spdlog/details/os.h>

namespace quorbal {
namespace {

// What the line's pattern adds to its text (time, logger name, level, line end), counted high so that
// the estimate never falls short of the file.
constexpr std::int64_t kLineOverhead = 64;

std::int64_t fileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

CappedDailySink::CappedDailySink(const std::string& basePath, std::int64_t capBytes,
                                 std::function<Clock::time_point()> clock)
    : base_path_(basePath), file_(basePath, 0, 0, false, 0), cap_(capBytes), clock_(std::move(clock)) {
    startDay(dayOf(spdlog::log_clock::now()), spdlog::log_clock::now());
}

void CappedDailySink::flushIfDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_since_ && clock_() - *waiting_since_ >= kFlushAge) flush_();
}

void CappedDailySink::setCap(std::int64_t capBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    cap_ = capBytes;
    if (cap_ <= 0 || written_ < cap_) full_ = false;
}

int CappedDailySink::dayOf(spdlog::log_clock::time_point time) {
    const std::tm local = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(time));
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

void CappedDailySink::startDay(int day, spdlog::log_clock::time_point time) {
    day_ = day;
    const std::tm local = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(time));
    written_ = fileSize(spdlog::sinks::daily_filename_calculator::calc_filename(base_path_, local));
    full_ = false;
}

void CappedDailySink::note(const spdlog::details::log_msg& like, const std::string& text) {
    spdlog::details::log_msg line(like.time, spdlog::source_loc{}, like.logger_name, spdlog::level::warn, text);
    file_.log(line);
    written_ += static_cast<std::int64_t>(text.size()) + kLineOverhead;
    // The sink's own lines are warnings too.
    flush_();
}

void CappedDailySink::markWaiting() {
    if (!waiting_since_) waiting_since_ = clock_();
}

void CappedDailySink::sink_it_(const spdlog::details::log_msg& message) {
    const int day = dayOf(message.time);
    if (day != day_) {
        const std::uint64_t yesterday = unwritten_;
        unwritten_ = 0;
        startDay(day, message.time);
        // The file sink opens the new day's file with this line.
        if (yesterday > 0)
            note(message, std::to_string(yesterday) + " lines of the day before were not written: its log was full;");
    }
    const auto size = static_cast<std::int64_t>(message.payload.size()) + kLineOverhead;
    if (!full_ && cap_ > 0 && written_ + size > cap_) {
        full_ = true;
        const std::int64_t mebibyte = 1024 * 1024;
        const std::string cap = cap_ % mebibyte == 0 ? std::to_string(cap_ / mebibyte) + " MiB"
                                                     : std::to_string(cap_) + " bytes";
        note(message, "Today's log reached its cap of " + cap + ": further lines of the day are counted, not written;");
    }
    if (!full_) {
        file_.log(message);
        written_ += size;
        markWaiting();
    } else {
        ++unwritten_;
    }
    // What led up to a warning is what its reader needs: all of it goes out with it.
    if (message.level >= spdlog::level::warn && waiting_since_) flush_();
}

void CappedDailySink::flush_() {
    waiting_since_.reset();
    file_.flush();
}

void CappedDailySink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
    file_.set_formatter(std::move(formatter));
}

void CappedDailySink::set_pattern_(const std::string& pattern) {
    file_.set_pattern(pattern);
}

}  // namespace quorbal
