#pragma once

#include <atomic>
#include <cstdint>

namespace quorbal::Engine::Driver {

// How many request threads may wait on the camera at once, so that a camera that takes its time can
// never hold every thread of the local API.
class CameraWaiters {
public:
    // A place among the waiters, held for one camera request; empty when every place was taken.
    class Place {
    public:
        Place() = default;
        explicit Place(CameraWaiters* owner) : owner_(owner) {}
        ~Place();
        Place(Place&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        CameraWaiters* owner_ = nullptr;
    };

    explicit CameraWaiters(int limit) : limit_(limit) {}

    Place enter();
    int waiting() const { return waiting_.load(); }
    int limit() const { return limit_; }
    // Requests turned away because every place was taken.
    std::uint64_t refused() const { return refused_.load(); }

private:
    const int limit_;
    std::atomic<int> waiting_{0};
    std::atomic<std::uint64_t> refused_{0};
};

}  // namespace quorbal::Engine::Driver
