/*
 * Drives CameraHealth with made-up time points, so nothing here sleeps or talks to a camera. The
 * first test replays tables of steps and compares what each step returns with the script; the
 * second follows one outage and reads the counters from the snapshot. The admission a call got at
 * its start is handed back when it ends, which tells the end of a trial from the end of an
 * ordinary call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "camera_health.h"

namespace quorbal::Engine::Driver {
namespace {

using namespace std::chrono_literals;
using Admission = CameraHealth::Admission;
using Kind = CameraHealth::Change::Kind;

// One step of a scripted day: a call asks to go (Admit), or an admitted call ends (by its index among
// the admitted ones, FailFast excluded).
struct Step {
    // Operation starts a call through begin(), which can refuse nothing; the replay books it as an
    // ordinary Call.
    enum Op { Admit, Operation, Answer, Fail, Local } op;
    int atMs;
    Admission admission = Admission::Call;  // Admit: what it must get
    int call = 0;                           // Answer, Fail, Local: which admitted call
    Kind change = Kind::None;               // Answer, Fail: what it must change
};

Step admit(int atMs, Admission expected) {
    return {Step::Admit, atMs, expected};
}
Step operation(int atMs) {
    return {Step::Operation, atMs};
}
Step answer(int atMs, int call, Kind change = Kind::None) {
    return {Step::Answer, atMs, Admission::Call, call, change};
}
Step fail(int atMs, int call, Kind change = Kind::None) {
    return {Step::Fail, atMs, Admission::Call, call, change};
}
Step local(int atMs, int call) {
    return {Step::Local, atMs, Admission::Call, call};
}

TEST(CameraHealth, FollowsTheCallsAsScripted) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The boundary steps fix the pause at 250 ms, counted from the latest failure: with failures
    // at 10 and 100 the trial is due at 350, so 349 still gets FailFast. After a trial that fails
    // at 10250 the next one is due at 10500.
    const std::vector<Case> cases = {
        {"an answering camera lets every call through",
         {admit(0, Admission::Call), admit(1, Admission::Call), answer(5, 0), answer(6, 1), admit(7, Admission::Call)}},
        {"a call without an answer makes the next ones fail at once",
         {admit(0, Admission::Call), fail(10000, 0, Kind::Lost), admit(10000, Admission::FailFast),
          admit(10100, Admission::FailFast)}},
        {"one trial after the pause; its answer lets every call through again",
         {admit(0, Admission::Call), fail(0, 0, Kind::Lost), admit(249, Admission::FailFast),
          admit(250, Admission::Trial), admit(251, Admission::FailFast), admit(5000, Admission::FailFast),
          answer(5001, 1, Kind::Back), admit(5001, Admission::Call), admit(5002, Admission::Call)}},
        {"a failed trial waits another pause before the next one",
         {admit(0, Admission::Call), fail(0, 0, Kind::Lost), admit(250, Admission::Trial), fail(10250, 1),
          admit(10499, Admission::FailFast), admit(10500, Admission::Trial)}},
        {"any answer ends it, not only the trial's: a slow call that was under way",
         {admit(0, Admission::Call), admit(1, Admission::Call), fail(10, 0, Kind::Lost),
          admit(20, Admission::FailFast), answer(2000, 1, Kind::Back), admit(2001, Admission::Call)}},
        {"a second call without an answer says nothing new and pushes the trial back",
         {admit(0, Admission::Call), admit(0, Admission::Call), fail(10, 0, Kind::Lost), fail(100, 1),
          admit(349, Admission::FailFast), admit(350, Admission::Trial)}},
        {"a slow camera that answers is never cut off",
         {admit(0, Admission::Call), answer(9999, 0), admit(9999, Admission::Call), answer(19998, 1),
          admit(19998, Admission::Call)}},
        {"long operations go to the camera whatever its health, and their answer counts",
         {admit(0, Admission::Call), fail(0, 0, Kind::Lost), operation(1), admit(2, Admission::FailFast),
          answer(3000, 1, Kind::Back), admit(3000, Admission::Call)}},
        {"a failure on this side frees the trial without a verdict",
         {admit(0, Admission::Call), fail(0, 0, Kind::Lost), admit(300, Admission::Trial), local(301, 1),
          admit(302, Admission::Trial), answer(303, 2, Kind::Back)}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string("case: ") + row.name);
        CameraHealth health;
        // The clock's epoch serves as time zero, so the atMs values are plain offsets and a
        // scripted day takes no real time.
        const CameraHealth::Clock::time_point start{};
        // Ending steps index this list, and refused calls take no slot. In the case with one trial
        // after the pause, the refusal at 249 is skipped and the trial at 250 becomes index 1,
        // which answer(5001, 1) then ends.
        std::vector<Admission> admitted;
        for (std::size_t index = 0; index < row.steps.size(); ++index) {
            SCOPED_TRACE("step " + std::to_string(index));
            const Step& step = row.steps[index];
            const auto now = start + std::chrono::milliseconds(step.atMs);
            switch (step.op) {
                case Step::Admit: {
                    const Admission got = health.admit(now);
                    EXPECT_EQ(got, step.admission);
                    // What CameraHealth really returned is kept, not what the script expected, so
                    // that the end of the call is reported with the admission it was given.
                    if (got != Admission::FailFast) admitted.push_back(got);
                    break;
                }
                case Step::Operation:
                    health.begin();
                    // An operation needs a slot too: in the case about long operations it is index
                    // 1, the call whose answer at 3000 ends the outage.
                    admitted.push_back(Admission::Call);
                    break;
                case Step::Answer:
                    // at() turns a wrong index in a script into an exception instead of a read
                    // past the end of the list.
                    EXPECT_EQ(health.answered(now, admitted.at(step.call), 1ms).kind, step.change);
                    break;
                case Step::Fail:
                    EXPECT_EQ(health.failed(now, admitted.at(step.call), 1ms, "timed out").kind, step.change);
                    break;
                case Step::Local:
                    health.settled(admitted.at(step.call), 1ms);
                    break;
            }
        }
    }
}

TEST(CameraHealth, TellsSinceWhenAndHowManyCallsFailedFast) {
    CameraHealth health;
    const CameraHealth::Clock::time_point start{};
    EXPECT_TRUE(health.snapshot().answering);

    const Admission first = health.admit(start);
    // An admitted call counts as in flight until its end is reported; the failure below brings the
    // number back to 0.
    EXPECT_EQ(health.snapshot().inFlight, 1u);
    health.failed(start + 10s, first, 10s, "Timeout");
    // These ask 0, 1 and 2 ms after the failure, well inside the pause, so all three are refused.
    // They are never ended, as a refused call is not in flight.
    for (int i = 0; i < 3; ++i) health.admit(start + 10s + std::chrono::milliseconds(i));

    auto seen = health.snapshot();
    EXPECT_FALSE(seen.answering);
    EXPECT_EQ(seen.notAnsweringSince, start + 10s);
    EXPECT_EQ(seen.lastFailure, "Timeout");
    EXPECT_EQ(seen.failedFastSince, 3u);
    EXPECT_EQ(seen.inFlight, 0u);
    // Only the call that really went out is timed; the three refusals add neither a call nor
    // seconds.
    EXPECT_EQ(seen.callsTimed, 1u);
    EXPECT_DOUBLE_EQ(seen.callSeconds, 10.0);

    // One second after the failure the pause is over. The rest of the test ends this call as a
    // trial, so it stops here if the admission is anything else.
    const Admission trial = health.admit(start + 11s);
    ASSERT_EQ(trial, Admission::Trial);
    const auto back = health.answered(start + 12s, trial, 1s);
    EXPECT_EQ(back.kind, Kind::Back);
    // The outage runs from the reported failure at 10 s to the answer at 12 s; the ten seconds the
    // lost call had waited before are not part of it.
    EXPECT_EQ(back.outage, 2s);
    EXPECT_EQ(back.failedFast, 3u);

    seen = health.snapshot();
    EXPECT_TRUE(seen.answering);
    EXPECT_FALSE(seen.notAnsweringSince);
    // The count for the current outage starts again from zero, while the totals keep what happened
    // before the camera came back.
    EXPECT_EQ(seen.failedFastSince, 0u);
    EXPECT_EQ(seen.failedFastTotal, 3u);
    EXPECT_EQ(seen.noAnswerTotal, 1u);
    EXPECT_EQ(seen.answeredTotal, 1u);
    EXPECT_EQ(seen.lastAnswerAt, start + 12s);
}

}  // namespace
}  // namespace quorbal::Engine::Driver
