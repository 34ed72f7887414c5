#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace quorbal::Utils::Models {

// What a get_result handed out for one sid.
struct PredictionSummary {
    std::int32_t response_time_ms = 0;
    std::vector<std::string> tops;  // the non-empty top1..top5, in order
};

// One queued recognition, as the monitoring loop reads it.
struct RecognitionQueueEntry {
    std::int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    std::string sid;
    std::string method_of_selection;
    std::string position_relevance;
    std::int64_t product_code = 0;
    std::string product_category;
    std::string product_name;
    double product_weight = 0;
    std::int64_t response_time_ms = 0;
    std::string image_url;  // empty while NULL
};

// One ranked candidate of a queued recognition.
struct RecognitionValueRow {
    std::int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    std::int64_t product_code = 0;  // a non-numeric code reads as 0
    std::string product_category;
    std::string product_name;
    double product_rate = 0;
    std::int64_t rid = 0;
    std::int64_t top = 0;
};

}  // namespace quorbal::Utils::Models

namespace quorbal::Engine::Test {

// How much the recognition queue holds.
struct QueueSummary {
    std::int64_t depth = 0;
    std::optional<std::int64_t> oldestAgeSeconds;  // empty while the queue is empty
};

// The queue's running totals, kept by the database as rows come and go.
struct QueueTotals {
    std::int64_t recognitions = 0;
    std::int64_t pictures = 0;       // of the rows whose picture size is known
    std::int64_t picture_bytes = 0;
};

}  // namespace quorbal::Engine::Test

// Statements on the recognition tables. The caller holds the store lock.
namespace quorbal::Engine::Test {

void deleteOldPredictions(Poco::Data::Session& session);
void insertPrediction(Poco::Data::Session& session, const std::string& sid, std::int64_t responseTimeMs,
                      const std::vector<std::string>& candidateIds);
// With several rows for the sid, the newest one.
Utils::Models::PredictionSummary selectPredictionBySid(Poco::Data::Session& session, const std::string& sid);
void deletePredictionsBySid(Poco::Data::Session& session, const std::string& sid);
// True while a prediction of the sid is kept: no feedback on it has committed.
bool isPredictionKept(Poco::Data::Session& session, const std::string& sid);

// The new row's id, or -1 when the statement returned none. `pictureBytes` is the size of the
// picture the recording put in place; without it the next storage pass reads it from the folder.
std::int64_t insertRecognition(Poco::Data::Session& session, const std::string& sid,
                               const std::string& methodOfSelection, const std::string& positionRelevance,
                               const std::string& productCode, const std::string& productCategory,
                               const std::string& productName, double productWeight, std::int32_t responseTimeMs,
                               std::optional<std::int64_t> pictureBytes = std::nullopt);
void insertRecognitionValue(Poco::Data::Session& session, const std::string& productCode,
                            const std::string& productCategory, const std::string& productName, double productRate,
                            std::int64_t rid, std::int64_t top);

// True when a queued recognition carries the sid.
bool isRecognitionQueued(Poco::Data::Session& session, const std::string& sid);
std::optional<Utils::Models::RecognitionQueueEntry> selectOldestRecognition(Poco::Data::Session& session);
std::vector<Utils::Models::RecognitionValueRow> selectRecognitionValues(Poco::Data::Session& session,
                                                                        std::int64_t rid);
// The picture has served once its URL is stored: the sid's rows count it no longer (the database does so
// in the same statement).
void updateRecognitionImageUrl(Poco::Data::Session& session, const std::string& url, std::int64_t id);
// Cascades to the row's values.
void deleteRecognition(Poco::Data::Session& session, std::int64_t id);
// From the running totals and the queue's order: no walk of the rows.
QueueSummary selectQueueSummary(Poco::Data::Session& session);
QueueTotals selectQueueTotals(Poco::Data::Session& session);

}  // namespace quorbal::Engine::Test
