/*
 * Checks how recorded figures about the camera link become a reachability result and a status
 * object. The first test runs a table of health figures through cameraReachability, with a probe
 * that merely notes it was asked. The second reads the fields of cameraLinkData for a link that is
 * down, then for default health. Both set the clock values by hand, so no result depends on when
 * they run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "camera_link_status.h"
#include "status_route.h"

namespace quorbal::Engine::Test {
namespace {

using namespace std::chrono_literals;

TEST(CameraLinkStatus, TheStatusAsksTheCameraOnlyWhenTheCallsSayNothing) {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        const char* name;
        bool answering;
        std::uint64_t inFlight;
        // Empty leaves lastAnswerAt at its default, as for a camera never called.
        std::optional<std::chrono::steady_clock::duration> answeredAgo;
        bool probed;
        bool reachable;
        int code;
    };
    // The first row shows that a known outage outweighs a call in flight. The 4999 and 5000 ms
    // rows fix the border: an answer exactly five seconds old no longer counts.
    const std::vector<Case> cases = {
        {"known not to answer", false, 1, std::nullopt, false, false, -6103},
        {"a call under way", true, 1, std::nullopt, false, true, 0},
        {"an answer a moment ago", true, 0, 4999ms, false, true, 0},
        {"the last answer too old", true, 0, 5000ms, true, false, 404},
        {"never called", true, 0, std::nullopt, true, false, 404},
    };
    for (const auto& row : cases) {
        CameraLinkFigures figures;
        figures.steadyNow = now;
        figures.health.answering = row.answering;
        figures.health.inFlight = row.inFlight;
        if (row.answeredAgo) figures.health.lastAnswerAt = now - *row.answeredAgo;
        bool probed = false;
        const auto result = cameraReachability(figures, [&] {
            probed = true;
            // No row without a probe expects 404, so that code shows the probe's result was passed
            // on.
            return CameraProbe::Result{false, 404};
        });
        EXPECT_EQ(probed, row.probed) << "case: " << row.name;
        EXPECT_EQ(result.reachable, row.reachable) << "case: " << row.name;
        EXPECT_EQ(result.code, row.code) << "case: " << row.name;
    }
}

TEST(CameraLinkStatus, ShowsSinceWhenTheCameraIsNotAnswering) {
    CameraLinkFigures figures;
    figures.steadyNow = std::chrono::steady_clock::time_point{} + 1h;
    figures.systemNow = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
    figures.health.answering = false;
    figures.health.notAnsweringSince = figures.steadyNow - 90s;
    figures.health.lastFailure = "Timeout";
    figures.health.failedFastSince = 7;
    figures.waiting = 2;
    figures.waitingLimit = 24;
    figures.refusedWhileFull = 3;
    const auto link = cameraLinkData(figures);
    EXPECT_FALSE(link->getValue<bool>("answering"));
    // The outage began on the steady clock, which has no calendar date; its age of 90 s is
    // therefore taken off the system time.
    const auto expected = utcText(figures.systemNow - 90s).convert<std::string>();
    EXPECT_EQ(link->getValue<std::string>("notAnsweringSince"), expected);
    EXPECT_EQ(link->getValue<std::string>("lastFailure"), "Timeout");
    EXPECT_EQ(link->getValue<int>("failedFastSinceThen"), 7);
    EXPECT_EQ(link->getValue<int>("waiting"), 2);
    EXPECT_EQ(link->getValue<int>("waitingLimit"), 24);
    EXPECT_EQ(link->getValue<int>("refusedWhileFull"), 3);

    figures.health = {};
    const auto healthy = cameraLinkData(figures);
    EXPECT_TRUE(healthy->getValue<bool>("answering"));
    EXPECT_TRUE(healthy->isNull("notAnsweringSince"));
    EXPECT_TRUE(healthy->isNull("lastFailure"));
}

}  // namespace
}  // namespace quorbal::Engine::Test
