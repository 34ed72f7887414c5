#include <gtest/gtest.h>

#include <memory>

#include "session_instance.h"

namespace quorbal::Platform {
namespace {

TEST(SessionInstance, OneHolderPerNameUntilItReleases) {
    auto first = std::make_unique<SessionInstance>("QUORBAL.SightraAgent.Test.Instance");
    ASSERT_TRUE(first->claimed());
    {
        const SessionInstance second("QUORBAL.SightraAgent.Test.Instance");
        EXPECT_FALSE(second.claimed());
        const SessionInstance otherName("QUORBAL.SightraAgent.Test.Other");
        EXPECT_TRUE(otherName.claimed());
    }
    // A refused claim left nothing behind that would hold the name.
    first->release();
    const SessionInstance successor("QUORBAL.SightraAgent.Test.Instance");
    EXPECT_TRUE(successor.claimed());
    first.reset();  // releasing twice is harmless
}

}  // namespace
}  // namespace quorbal::Platform
