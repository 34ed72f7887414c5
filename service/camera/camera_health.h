#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorbal::Engine::Driver {

// Whether a camera answers, learnt from the calls made to it. A call that gets no answer at all marks
// it not answering; any answer, an error code or an HTTP error included, marks it answering again.
// While it is not answering, quick calls fail at once, except one trial call at a time that comes
// at least kTrialPause after the previous trial ended. Times are passed in, so the rules can be
// driven without waiting. Safe to use from any thread.
class CameraHealth {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kTrialPause{250};

    enum class Admission { Call, Trial, FailFast };
    // What a report changed; each change is logged once by the caller.
    struct Change {
        enum Kind { None, Lost, Back } kind = None;
        Clock::duration outage{};     // Back: how long the camera was not answering
        std::uint64_t failedFast = 0;  // Back: calls that failed at once meanwhile
    };

    struct Snapshot {
        bool answering = true;
        std::optional<Clock::time_point> notAnsweringSince;
        std::optional<Clock::time_point> lastAnswerAt;
        std::string lastFailure;           // text of the latest call that got no answer
        std::uint64_t failedFastSince = 0;  // fast failures since the camera stopped answering
        std::uint64_t failedFastTotal = 0;
        std::uint64_t noAnswerTotal = 0;    // calls that reached for the camera and got no answer
        std::uint64_t answeredTotal = 0;
        double callSeconds = 0;             // time of the calls that reached for the camera
        std::uint64_t callsTimed = 0;
        std::uint64_t inFlight = 0;         // calls waiting on the camera now
    };

    explicit CameraHealth(std::chrono::milliseconds trialPause = kTrialPause) : trial_pause_(trialPause) {}

    // Whether a quick call may go to the camera now. Every Call or Trial is reported afterwards.
    Admission admit(Clock::time_point now);
    // A call that long operations make whatever the health: counted, never refused.
    void begin();
    // The camera answered the call, whatever it said.
    Change answered(Clock::time_point now, Admission admission, Clock::duration took);
    // The call got no answer at all.
    Change failed(Clock::time_point now, Admission admission, Clock::duration took, const std::string& text);
    // The call failed on this side (a file that cannot be written): it says nothing of the camera.
    void settled(Admission admission, Clock::duration took);

    Snapshot snapshot() const;

private:
    void finish(Admission admission, Clock::duration took);

    const std::chrono::milliseconds trial_pause_;
    mutable std::mutex mutex_;
    Snapshot state_;
    bool trial_in_flight_ = false;
    Clock::time_point next_trial_{};
};

}  // namespace quorbal::Engine::Driver
