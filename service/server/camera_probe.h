#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "fresh_answer.h"

namespace quorbal::Engine::Test {

// Whether the camera answers, asked at most once per `maxAge` whatever the number of callers.
class CameraProbe {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // One cheap camera call; returns the driver's code.
    using Ask = std::function<int(const std::string& host, std::uint16_t port)>;

    struct Result {
        bool reachable = false;
        int code = 0;  // the code of the last call
    };

    static constexpr std::chrono::milliseconds kMaxAge{5000};
    static constexpr std::chrono::milliseconds kTimeout{1500};

    // Empty `ask`: get_learnmode with kTimeout; empty `clock`: the steady clock.
    explicit CameraProbe(Ask ask = {}, std::chrono::milliseconds maxAge = kMaxAge, Clock clock = {});

    // The cached answer for this address while it is fresh, else a new call. Callers arriving during a
    // call wait for its answer instead of calling too.
    Result check(const std::string& host, std::uint16_t port);

private:
    Ask ask_;
    FreshAnswer<std::pair<std::string, std::uint16_t>, Result> answer_;
};

}  // namespace quorbal::Engine::Test
