#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "route_group.h"

namespace quorbal::Engine::Test {

// Requests served per group of local routes and the time they took, since start-up. Thread safe.
class RouteMetrics {
public:
    struct Figures {
        std::uint64_t requests = 0;
        double seconds = 0;
    };
    static constexpr std::size_t kGroups = 6;

    void record(RouteGroup group, std::chrono::steady_clock::duration took) noexcept;
    // Indexed like kGroupNames.
    std::array<Figures, kGroups> figures() const;

    // "other" for requests of no group.
    static const std::array<const char*, kGroups> kGroupNames;

private:
    mutable std::mutex mutex_;
    std::array<Figures, kGroups> figures_{};
};

}  // namespace quorbal::Engine::Test
