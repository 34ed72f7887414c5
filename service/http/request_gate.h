#pragma once

#include <condition_variable>
#include <mutex>

namespace quorbal::Engine::Test {

// Lets request threads reach an object until it closes; closing waits for the requests inside.
template <typename Target>
class RequestGate {
public:
    explicit RequestGate(Target* target) : target_(target) {}

    // The target, counted as in use until `leave`; null once closed.
    Target* enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (target_ == nullptr) return nullptr;
        ++active_;
        return target_;
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        if (active_ == 0) idle_.notify_all();
    }

    void close() {
        std::unique_lock<std::mutex> lock(mutex_);
        target_ = nullptr;
        idle_.wait(lock, [this] { return active_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    Target* target_;
    int active_ = 0;
};

}  // namespace quorbal::Engine::Test
