/*
 * Exercises a probe that caches a camera's answer per host and port, and its reading of result
 * codes as reachable or not. A bench supplies both the camera call and the clock, so tests set the
 * next answer, move time by hand and then inspect which addresses were really asked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "camera_probe.h"

namespace quorbal::Engine::Test {
namespace {

using namespace std::chrono_literals;

// A probe whose camera calls are counted and whose clock the test moves.
struct ProbeBench {
    std::chrono::steady_clock::time_point now{};
    int answer = 0;
    std::vector<std::string> asked;
    // Both callbacks capture this, so a bench has to stay where it was built; they read answer and
    // now at call time, which lets a test change them between checks.
    CameraProbe probe{[this](const std::string& host, std::uint16_t port) {
                          asked.push_back(host + ":" + std::to_string(port));
                          return answer;
                      },
                      5000ms, [this] { return now; }};
};

TEST(CameraProbe, AsksOncePerPeriodAndAddress) {
    ProbeBench bench;
    EXPECT_TRUE(bench.probe.check("127.0.0.1", 8080).reachable);
    bench.now += 4999ms;
    bench.answer = -6103;
    EXPECT_TRUE(bench.probe.check("127.0.0.1", 8080).reachable) << "still the cached answer";
    EXPECT_EQ(bench.asked.size(), 1u);

    // Another address is asked at once.
    EXPECT_FALSE(bench.probe.check("127.0.0.1", 8081).reachable);
    EXPECT_EQ(bench.asked.size(), 2u);

    // Port 8081 was asked at 4999 ms, so the clock now reads 9999 ms and its answer is exactly
    // 5000 ms old: the limit itself already counts as expired.
    bench.now += 5000ms;
    bench.answer = 0;
    EXPECT_TRUE(bench.probe.check("127.0.0.1", 8081).reachable);
    EXPECT_EQ(bench.asked, (std::vector<std::string>{"127.0.0.1:8080", "127.0.0.1:8081", "127.0.0.1:8081"}));
}

TEST(CameraProbe, AnyReplyMeansReachable) {
    struct Case {
        const char* name;
        int code;
        bool reachable;
    };
    const std::vector<Case> cases = {
        {"success", 0, true},
        {"the camera's own refusal", -6200, true},
        {"an HTTP error status", 500, true},
        {"no exchange at all", -6103, false},
    };
    for (const auto& row : cases) {
        // A new bench per row keeps the previous row's cached answer from hiding this code.
        ProbeBench bench;
        bench.answer = row.code;
        const auto result = bench.probe.check("127.0.0.1", 80);
        EXPECT_EQ(result.reachable, row.reachable) << "case: " << row.name;
        EXPECT_EQ(result.code, row.code) << "case: " << row.name;
    }
}

}  // namespace
}  // namespace quorbal::Engine::Test
