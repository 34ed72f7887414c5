/*
 * Keeps a set of row ids, a map of picture URLs by id and running counters under one mutex. Each
 * method locks for its whole body and the readers return copies, so no caller holds a reference
 * into the containers.
 */
#include "delivery_memory.h"

namespace quorbal::Engine::Sync {

void DeliveryMemory::markDelivered(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Marking an id twice is harmless, since the set keeps it once.
    delivered_.insert(id);
}

std::vector<std::int64_t> DeliveryMemory::delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {delivered_.begin(), delivered_.end()};
}

void DeliveryMemory::rememberImageUrl(std::int64_t id, const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    image_urls_[id] = url;
}

std::optional<std::string> DeliveryMemory::imageUrl(std::int64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = image_urls_.find(id);
    if (found == image_urls_.end()) return std::nullopt;
    return found->second;
}

void DeliveryMemory::forgetImageUrl(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    image_urls_.erase(id);
}

void DeliveryMemory::forget(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both entries go under one lock, and erasing an unknown id does nothing.
    delivered_.erase(id);
    image_urls_.erase(id);
}

void DeliveryMemory::countDelivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    // This total is separate from delivered_: marking or forgetting ids does not change it.
    ++totals_.delivered;
}

void DeliveryMemory::countRejected() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.rejected;
}

void DeliveryMemory::countLoginFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++totals_.login_failures;
}

DeliveryMemory::Totals DeliveryMemory::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

}  // namespace quorbal::Engine::Sync
