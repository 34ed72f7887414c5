#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorbal::Engine::Test {

// What became of the database at this start and whether recordings reach it, for the status and
// metrics routes.
struct StoreStatus {
    // "database recovered at <time>: N of M recognitions, K settings salvaged" until the next start.
    std::optional<std::string> recovered;
    // "recording off: <reason>" (no database could be written) or "recording failing: <reason>".
    std::optional<std::string> recording;
    // get_result replies whose prediction could not be recorded since start-up.
    std::uint64_t unrecordedPredictions = 0;
};

}  // namespace quorbal::Engine::Test
