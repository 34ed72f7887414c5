#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorbal::CameraSim {

// A long-running camera operation (export, import, upgrade): a list of status steps, one every stepMs.
// The status is derived from the elapsed time, so nothing runs in the background.
class CameraOperation {
public:
    using Clock = std::chrono::steady_clock;
    struct Step {
        int status;
        std::string msg;
    };

    CameraOperation(int idleStatus, std::string idleMsg);

    // Starts over; the last step is the outcome and stays until the next start.
    void start(std::vector<Step> steps, int stepMs, Clock::time_point now);
    Step current(Clock::time_point now) const;
    bool running(Clock::time_point now) const;
    // True once, the first time it is asked after the outcome was reached.
    bool takeOutcome(Clock::time_point now);

private:
    size_t index(Clock::time_point now) const;

    Step idle_;
    std::vector<Step> steps_;
    int stepMs_ = 0;
    Clock::time_point started_;
    bool outcomeTaken_ = false;
};

}  // namespace quorbal::CameraSim
