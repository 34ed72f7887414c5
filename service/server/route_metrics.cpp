/*
 * Adds up request counts and serving time in one slot per route group, under a mutex shared by
 * writers and readers.
 */
#include "route_metrics.h"

namespace quorbal::Engine::Test {
namespace {

// The numbers are positions in kGroupNames, so both must change together: Download gives 3, which
// is "download".
std::size_t indexOf(RouteGroup group) {
    switch (group) {
        case RouteGroup::Camera:
            return 0;
        case RouteGroup::Agent:
            return 1;
        case RouteGroup::Monitoring:
            return 2;
        case RouteGroup::Download:
            return 3;
        case RouteGroup::Ui:
            return 4;
        case RouteGroup::None:
            break;
    }
    // The last slot, "other", takes requests without a group.
    return 5;
}

}  // namespace

const std::array<const char*, RouteMetrics::kGroups> RouteMetrics::kGroupNames = {
    "camera", "agent", "monitoring", "download", "ui", "other"};

void RouteMetrics::record(RouteGroup group, std::chrono::steady_clock::duration took) noexcept {
    const double seconds = std::chrono::duration<double>(took).count();
    std::lock_guard<std::mutex> lock(mutex_);
    Figures& figures = figures_[indexOf(group)];
    ++figures.requests;
    figures.seconds += seconds;
}

// Returns a copy made under the lock, so each count matches its seconds.
std::array<RouteMetrics::Figures, RouteMetrics::kGroups> RouteMetrics::figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

}  // namespace quorbal::Engine::Test
