/*
 * Keeps the verdict on whether a camera answers and holds quick calls back while it does not. Each
 * call let through by admit() or counted by begin() must end in exactly one of answered(),
 * failed() or settled(), as these run finish(), which lowers the in-flight count and frees the
 * trial slot. finish() takes no lock itself and relies on its caller holding mutex_.
 */
#include "camera_health.h"

namespace quorbal::Engine::Driver {

CameraHealth::Admission CameraHealth::admit(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.answering) {
        ++state_.inFlight;
        return Admission::Call;
    }
    // With a pause of 250 ms, a failure at 1000 ms sets next_trial_ to 1250: a call at 1100 fails
    // at once, one at 1250 becomes the trial, and one at 1260 fails at once while that trial is
    // out.
    if (!trial_in_flight_ && now >= next_trial_) {
        trial_in_flight_ = true;
        ++state_.inFlight;
        return Admission::Trial;
    }
    ++state_.failedFastSince;
    ++state_.failedFastTotal;
    return Admission::FailFast;
}

void CameraHealth::begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.inFlight;
}

void CameraHealth::finish(Admission admission, Clock::duration took) {
    if (state_.inFlight > 0) --state_.inFlight;
    // A Call admitted before the loss can end while a trial is out, and must not free its slot.
    if (admission == Admission::Trial) trial_in_flight_ = false;
    state_.callSeconds += std::chrono::duration<double>(took).count();
    ++state_.callsTimed;
}

CameraHealth::Change CameraHealth::answered(Clock::time_point now, Admission admission, Clock::duration took) {
    std::lock_guard<std::mutex> lock(mutex_);
    finish(admission, took);
    ++state_.answeredTotal;
    state_.lastAnswerAt = now;
    if (state_.answering) return {};
    // notAnsweringSince is set whenever `answering` is false, so it can be read here; the values
    // are copied before the reset below.
    const Change back{Change::Back, now - *state_.notAnsweringSince, state_.failedFastSince};
    state_.answering = true;
    state_.notAnsweringSince.reset();
    state_.failedFastSince = 0;
    return back;
}

CameraHealth::Change CameraHealth::failed(Clock::time_point now, Admission admission, Clock::duration took,
                                          const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    finish(admission, took);
    ++state_.noAnswerTotal;
    state_.lastFailure = text;
    // The next trial waits for the pause after this failure, also when a trial is still out.
    next_trial_ = now + trial_pause_;
    // Further failures keep the first notAnsweringSince, so the outage spans them all.
    if (!state_.answering) return {};
    state_.answering = false;
    state_.notAnsweringSince = now;
    state_.failedFastSince = 0;
    return {Change::Lost};
}

void CameraHealth::settled(Admission admission, Clock::duration took) {
    std::lock_guard<std::mutex> lock(mutex_);
    finish(admission, took);
}

CameraHealth::Snapshot CameraHealth::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

}  // namespace quorbal::Engine::Driver
