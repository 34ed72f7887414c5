/*
 * Counts requests against a fixed limit without a lock; a Place gives its slot back when
 * destroyed, and a moved-from one gives back nothing.
 */
#include "camera_waiters.h"

namespace quorbal::Engine::Driver {

CameraWaiters::Place::~Place() {
    if (owner_ != nullptr) owner_->waiting_.fetch_sub(1);
}

CameraWaiters::Place CameraWaiters::enter() {
    int now = waiting_.load();
    while (now < limit_) {
        // A failed exchange reloads `now`, so the limit is tested again before the next try.
        if (waiting_.compare_exchange_weak(now, now + 1)) return Place(this);
    }
    refused_.fetch_add(1);
    return Place();
}

}  // namespace quorbal::Engine::Driver
