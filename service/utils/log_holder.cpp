#include "log_holder.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "capped_daily_sink.h"

namespace quorbal {
namespace {

std::terminate_handler previous_terminate = nullptr;

// The lines that tell why the process ends must not die with it in the buffer.
[[noreturn]] void flushThenTerminate() {
    try {
        LogHolder::instance().logger()->flush();
    } catch (...) {
    }
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

}  // namespace

LogHolder& LogHolder::instance() {
    static LogHolder holder;
    return holder;
}

LogHolder::LogHolder() = default;

LogHolder::~LogHolder() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (logger_) logger_->flush();
}

void LogHolder::flushIfDue() {
    std::shared_ptr<CappedDailySink> sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    if (!sink) return;
    try {
        sink->flushIfDue();
    } catch (const std::exception& error) {
        // As the library reports a failed write: the agent goes on without that block of its log.
        std::fprintf(stderr, "[daily_logger] flush failed: %s\n", error.what());
    }
}

void LogHolder::init(const std::string& logFolder) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_folder_ = logFolder;
    std::filesystem::create_directories(std::filesystem::path(logFolder));

    sink_ = std::make_shared<CappedDailySink>(logFolder + "/sightra.log", kDefaultDayCap);
    auto logger = std::make_shared<spdlog::logger>("daily_logger", sink_);
    spdlog::register_logger(logger);
    adopt(std::move(logger), "\r\n");
    static std::once_flag hooked;
    std::call_once(hooked, [] { previous_terminate = std::set_terminate(flushThenTerminate); });
}

void LogHolder::initStandardError() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_folder_.clear();
    sink_.reset();
    adopt(spdlog::stderr_logger_mt("stderr_logger"), "\n");
}

void LogHolder::adopt(std::shared_ptr<spdlog::logger> logger, const std::string& lineEnd) {
    // The library's default line, ended with CR LF in the file as on the station PCs.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%+", spdlog::pattern_time_type::local, lineEnd));
    logger->set_level(spdlog::level::info);
    logger_ = std::move(logger);
}

std::shared_ptr<spdlog::logger> LogHolder::logger() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (logger_) return logger_;
    // Before init: a logger without sinks, so that a stray early call drops its line instead of crashing.
    static const auto silent = std::make_shared<spdlog::logger>("silent");
    return silent;
}

void LogHolder::setDayCap(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_) sink_->setCap(bytes);
}

std::string LogHolder::logFolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_folder_;
}

}  // namespace quorbal
