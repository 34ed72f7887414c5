/*
 * Finds the current status step of an operation by dividing the time since start() by the step
 * length, so a poll with a later time simply lands on a later step.
 */
#include "camera_operation.h"

#include <utility>

namespace quorbal::CameraSim {

CameraOperation::CameraOperation(int idleStatus, std::string idleMsg) : idle_{idleStatus, std::move(idleMsg)} {}

void CameraOperation::start(std::vector<Step> steps, int stepMs, Clock::time_point now) {
    steps_ = std::move(steps);
    stepMs_ = stepMs;
    started_ = now;
    outcomeTaken_ = false;
}

// The step list must not be empty, because size() - 1 would wrap around. With three steps and
// stepMs_ 100, 250 ms gives 250 / 100 = 2, the last step, and later times stay there.
size_t CameraOperation::index(Clock::time_point now) const {
    const size_t last = steps_.size() - 1;
    if (stepMs_ <= 0) return last;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    const auto step = static_cast<size_t>(elapsed < 0 ? 0 : elapsed / stepMs_);
    return step < last ? step : last;
}

CameraOperation::Step CameraOperation::current(Clock::time_point now) const {
    return steps_.empty() ? idle_ : steps_[index(now)];
}

bool CameraOperation::running(Clock::time_point now) const {
    return !steps_.empty() && index(now) + 1 < steps_.size();
}

bool CameraOperation::takeOutcome(Clock::time_point now) {
    if (steps_.empty() || outcomeTaken_ || running(now)) return false;
    outcomeTaken_ = true;
    return true;
}

}  // namespace quorbal::CameraSim
