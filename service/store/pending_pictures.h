#pragma once

#include <cstddef>
#include <string>

namespace Poco::Data {
class Session;
}

// A recognition's picture is written and synced under a pending name, renamed into place and its
// folder synced before the recognition commits, so that a committed recognition always finds its whole
// picture. A power cut can leave a pending file half-written, or a picture in place whose recording
// never committed.
namespace quorbal::Engine::Test {

// The pending name of a picture path: the path followed by ".part".
std::string pendingPicturePath(const std::string& picturePath);

struct PendingPictureRecovery {
    std::size_t published = 0;  // renamed into place: left by an agent that renamed after the commit
    std::size_t removed = 0;    // half-written, of a recording that never committed, or of an upload
};

// For start-up, before anyone records. A pending picture is removed, unless its sid has a queued
// recognition and no picture in place: an earlier version renamed only after the commit, and synced
// the pending file before it. A picture in place whose sid still has its prediction and no queued
// recognition is removed: its recording never committed. So is the second name of an upload that was cut
// off. The caller holds the store lock.
PendingPictureRecovery recoverPendingPictures(Poco::Data::Session& session, const std::string& folder);

}  // namespace quorbal::Engine::Test
