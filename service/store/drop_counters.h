#pragma once

#include <atomic>
#include <cstdint>

namespace quorbal::Engine::Test {

// What the storage bounds removed to keep the data folder within its limits, since the agent started.
class DropCounters {
public:
    struct Counts {
        std::uint64_t recognitions = 0;
        std::uint64_t pictures = 0;
    };

    void recognitionsDropped(std::uint64_t count) { recognitions_ += count; }
    void picturesDropped(std::uint64_t count) { pictures_ += count; }
    Counts counts() const { return {recognitions_.load(), pictures_.load()}; }

private:
    std::atomic<std::uint64_t> recognitions_{0};
    std::atomic<std::uint64_t> pictures_{0};
};

}  // namespace quorbal::Engine::Test
