/*
 * Checks that CameraWaiters limits how many places are held at once, counts its refusals, and gets
 * a place back when its last holder is destroyed.
 */
#include <gtest/gtest.h>

#include <utility>

#include "camera_waiters.h"

namespace quorbal::Engine::Driver {
namespace {

TEST(CameraWaiters, HandsOutItsPlacesAndTakesBackEachOneReleased) {
    CameraWaiters waiters(2);
    CameraWaiters::Place first = waiters.enter();
    const CameraWaiters::Place second = waiters.enter();
    EXPECT_TRUE(first && second);
    EXPECT_EQ(waiters.waiting(), 2);

    EXPECT_FALSE(waiters.enter()) << "every place is taken";
    EXPECT_EQ(waiters.refused(), 1u);
    EXPECT_EQ(waiters.waiting(), 2) << "a refusal holds no place";

    // A place moved on is released once, by its last holder.
    CameraWaiters::Place moved = std::move(first);
    // Reading the moved-from place is intended: it must be empty, or its own destruction would
    // give the same place back a second time.
    EXPECT_FALSE(first);
    EXPECT_EQ(waiters.waiting(), 2);
    { const CameraWaiters::Place gone = std::move(moved); }
    EXPECT_EQ(waiters.waiting(), 1);
    EXPECT_TRUE(waiters.enter());
    EXPECT_EQ(waiters.waiting(), 1) << "the place just taken went back at once";
    EXPECT_EQ(waiters.refused(), 1u);
}

}  // namespace
}  // namespace quorbal::Engine::Driver
