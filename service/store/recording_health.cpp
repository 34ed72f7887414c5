#include "recording_health.h"

namespace quorbal::Engine::Test {

constexpr std::chrono::minutes kLogPause{1};

void RecordingHealth::succeeded() {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.reset();
}

void RecordingHealth::failed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = reason;
}

std::optional<std::string> RecordingHealth::failing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failing_;
}

bool RecordingHealth::predictionLost(std::chrono::steady_clock::time_point now) {
    ++lost_predictions_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_logged_ && now - *last_logged_ < kLogPause) return false;
    last_logged_ = now;
    return true;
}

}  // namespace quorbal::Engine::Test
