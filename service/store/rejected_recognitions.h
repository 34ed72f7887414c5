#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

// Recognitions the monitoring service refused for good, kept apart so that they never block the queue,
// with their pictures in a folder of their own until they are sent again or dropped.
namespace quorbal::Engine::Test {

// The service's answer to a refused recognition.
struct Refusal {
    int status = 0;
    std::string reason;
    std::string body;  // only its first kRefusalBodyBytes are kept
};
constexpr std::size_t kRefusalBodyBytes = 1024;

struct RejectedSummary {
    std::int64_t count = 0;
    std::optional<int> lastStatus;  // of the latest rejection still kept
    std::string lastReason;
    std::string lastRejectedAt;  // UTC text, empty without rows
};

// One kept rejection, as the technician's page lists it.
struct RejectedEntry {
    std::int64_t id = 0;  // the queue id it had, and gets back on a retry
    std::string sid;
    std::string createdAt;
    std::int64_t productCode = 0;
    std::string productName;
    int status = 0;
    std::string reason;
    std::string replyBody;
    std::string rejectedAt;
};

// "<images folder>/rejected": outside the folder walk of the picture limit.
std::string rejectedPictureFolder(const std::string& imagesFolder);

// Statements below: the caller holds the store lock.

// Moves queue row `id` with its candidates into the rejected table in one transaction, then its picture
// into the rejected folder, then drops the oldest rejections (with their pictures) beyond `maxCount`
// (0 or less: no limit). Returns how many were dropped; throws on a database failure, nothing moved then.
std::uint64_t rejectRecognition(Poco::Data::Session& session, const std::string& imagesFolder, std::int64_t id,
                                const Refusal& refusal, std::int64_t maxCount);

// Drops the oldest rejections beyond `maxCount`; returns how many.
std::uint64_t trimRejected(Poco::Data::Session& session, const std::string& imagesFolder, std::int64_t maxCount);

// Puts the given rejections (all when `ids` is empty) back into the queue under their own ids, hence at
// its head in their original order, with their candidates and pictures. Returns the ids moved back;
// unknown ids are skipped. One transaction: on a failure nothing moves and it throws.
std::vector<std::int64_t> retryRejected(Poco::Data::Session& session, const std::string& imagesFolder,
                                        const std::vector<std::int64_t>& ids);

RejectedSummary selectRejectedSummary(Poco::Data::Session& session);
// Newest first, at most `limit`.
std::vector<RejectedEntry> listRejected(Poco::Data::Session& session, std::int64_t limit);

}  // namespace quorbal::Engine::Test
