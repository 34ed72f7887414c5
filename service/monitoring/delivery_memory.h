#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorbal::Engine::Sync {

// What the monitoring worker knows about queued recognitions that the queue could not be told: rows
// the service already accepted whose delete failed, and picture URLs whose store failed after the
// upload had removed the local picture. The server keeps it across worker rebuilds. Thread safe.
class DeliveryMemory {
public:
    void markDelivered(std::int64_t id);
    std::vector<std::int64_t> delivered() const;  // ascending
    void rememberImageUrl(std::int64_t id, const std::string& url);
    std::optional<std::string> imageUrl(std::int64_t id) const;
    void forgetImageUrl(std::int64_t id);
    // The row is gone from the queue: nothing more to remember about it.
    void forget(std::int64_t id);

    // Running totals since start-up, for the metrics.
    struct Totals {
        std::uint64_t delivered = 0;
        std::uint64_t rejected = 0;
        std::uint64_t login_failures = 0;
    };
    void countDelivered();
    void countRejected();
    void countLoginFailure();
    Totals totals() const;

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> delivered_;
    std::map<std::int64_t, std::string> image_urls_;
    Totals totals_;
};

}  // namespace quorbal::Engine::Sync
