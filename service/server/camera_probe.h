#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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
    std::chrono::milliseconds max_age_;
    Clock clock_;
    std::mutex mutex_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    Result result_;
};

}  // namespace quorbal::Engine::Test
