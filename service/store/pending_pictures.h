#pragma once

#include <cstddef>
#include <string>

namespace Poco::Data {
class Session;
}

// A recognition's picture is written under a pending name before the recognition commits and renamed
// into place after, so that a crash never leaves a committed recognition with a torn picture.
namespace quorbal::Engine::Test {

// The pending name of a picture path: the path followed by ".part".
std::string pendingPicturePath(const std::string& picturePath);

struct PendingPictureRecovery {
    std::size_t published = 0;  // renamed into place: their recognition had committed
    std::size_t removed = 0;    // their recognition never committed
};

// For start-up, before anyone records: each pending picture in the folder whose sid has a queued
// recognition is renamed into place, every other one is removed. The caller holds the store lock.
PendingPictureRecovery recoverPendingPictures(Poco::Data::Session& session, const std::string& folder);

}  // namespace quorbal::Engine::Test
