#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quorbal::Engine::Test {

// Whether the recognition writes reach the disk, for the status route: the latest failure stays until
// a write succeeds again (a full disk recovers by itself once space is back).
class RecordingHealth {
public:
    void succeeded();
    void failed(const std::string& reason);
    // The reason of the failure in force, if any.
    std::optional<std::string> failing() const;

    // A get_result answered although its prediction could not be recorded; true when this one should be
    // logged (at most one line a minute).
    bool predictionLost(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    std::uint64_t lostPredictions() const { return lost_predictions_.load(); }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failing_;
    std::optional<std::chrono::steady_clock::time_point> last_logged_;
    std::atomic<std::uint64_t> lost_predictions_{0};
};

}  // namespace quorbal::Engine::Test
