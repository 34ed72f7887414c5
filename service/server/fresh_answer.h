#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quorbal::Engine::Test {

// An answer worked out at most once per `maxAge` for the same key, whatever the number of callers:
// the ones arriving while it is worked out wait for it instead of doing the work again.
template <typename Key, typename Value>
class FreshAnswer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Empty `clock`: the steady clock.
    explicit FreshAnswer(std::chrono::milliseconds maxAge, Clock clock = {})
        : max_age_(maxAge), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

    template <typename Work>
    Value get(const Key& key, Work work) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (at_ && key == key_ && clock_() - *at_ < max_age_) return value_;
        value_ = work();
        key_ = key;
        at_ = clock_();
        return value_;
    }

private:
    const std::chrono::milliseconds max_age_;
    Clock clock_;
    std::mutex mutex_;
    Key key_{};
    Value value_{};
    std::optional<std::chrono::steady_clock::time_point> at_;
};

}  // namespace quorbal::Engine::Test
