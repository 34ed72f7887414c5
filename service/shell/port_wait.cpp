#include "port_wait.h"

namespace quorbal {

std::optional<std::string> PortWait::failed(const std::string& reason, Clock::time_point now) {
    waiting_ = true;
    reason_ = reason;
    last_try_ = now;
    ++failures_;
    if (last_log_ && now - *last_log_ < kLogPause) return std::nullopt;
    last_log_ = now;
    return stateText() + " (" + reason + "); trying again every second, " + std::to_string(failures_) +
           " attempt(s) so far;";
}

bool PortWait::served() {
    const bool was = waiting_;
    waiting_ = false;
    last_log_.reset();
    failures_ = 0;
    return was;
}

bool PortWait::retryDue(Clock::time_point now) const {
    return waiting_ && now - last_try_ >= kRetryPause;
}

std::string PortWait::stateText() const {
    const std::string port = "port " + std::to_string(port_);
    if (reason_.find("in use") != std::string::npos) return port + " is in use";
    return port + " cannot be served: " + reason_;
}

}  // namespace quorbal
