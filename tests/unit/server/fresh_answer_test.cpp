#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fresh_answer.h"

using quorbal::Engine::Test::FreshAnswer;
using namespace std::chrono_literals;

// The work runs again only when the answer is as old as its age limit or asked for another key.
TEST(FreshAnswer, WorksOncePerAgeAndKey) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    FreshAnswer<std::string, int> answer(5000ms, [&now] { return now; });
    int works = 0;
    const auto ask = [&](const std::string& key) { return answer.get(key, [&] { return ++works; }); };

    const struct {
        const char* name;
        std::chrono::milliseconds later;
        const char* key;
        int expected;  // the answer, i.e. the number of works so far
    } steps[] = {
        {"first question", 0ms, "a", 1},
        {"same key, fresh", 4999ms, "a", 1},
        {"same key, as old as the limit", 1ms, "a", 2},
        {"another key", 0ms, "b", 3},
        {"back to the first key", 0ms, "a", 4},
        {"fresh again", 100ms, "a", 4},
    };
    for (const auto& step : steps) {
        now += step.later;
        EXPECT_EQ(ask(step.key), step.expected) << "step: " << step.name;
    }
}
