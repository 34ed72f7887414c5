#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace quorbal::Utils::Models {

struct StatisticCounters {
    std::int32_t weightings_count = 0;
    std::int32_t top_1_count = 0;
    std::int32_t top_2_count = 0;
    std::int32_t top_3_count = 0;
    std::int32_t top_4_count = 0;
    std::int32_t top_5_count = 0;
    std::int32_t processed_with_prediction_count = 0;
    std::int32_t processed_without_prediction_count = 0;
    std::int32_t processed_unknown_prediction_count = 0;
};

struct ProductStatisticRow {
    std::string date;  // "%d-%m-%y"
    StatisticCounters counters;
};

struct StatisticSummaryRow {
    std::string product_id;
    StatisticCounters counters;  // sums over the period
};

struct StatisticIds {
    std::int64_t daily = 0;
    std::int64_t monthly = 0;
    std::int64_t yearly = 0;
};

}  // namespace quorbal::Utils::Models

// Per-product counters of recorded recognitions. The caller holds the store lock inside a transaction.
namespace quorbal::Engine::Test {

// Rows of the product for the current UTC day, month and year; 0 where there is none.
Utils::Models::StatisticIds findStatisticIds(Poco::Data::Session& session, const std::string& productId);
// period: "daily", "monthly" or "yearly"; kind: "with_prediction", "without_prediction" or anything else.
void insertStatistic(Poco::Data::Session& session, const std::string& productId, const std::string& period,
                     const std::string& positionRelevance, const std::string& kind);
void updateStatistic(Poco::Data::Session& session, std::int64_t id, const std::string& period,
                     const std::string& positionRelevance, const std::string& kind);
void purgeStatistics(Poco::Data::Session& session);
// Counts one recorded recognition in all three periods, then purges old rows.
void countRecognition(Poco::Data::Session& session, const std::string& productId,
                      const std::string& positionRelevance, const std::string& kind);

// requestType: "DAYS", "MONTHS" or "YEARS"; bounds as "%d-%m-%y"; a limit of -1 means none.
std::vector<Utils::Models::ProductStatisticRow> selectProductStatistics(Poco::Data::Session& session,
                                                                        const std::string& productId,
                                                                        const std::string& requestType,
                                                                        const std::string& from, const std::string& to,
                                                                        std::int64_t limit, std::int64_t offset);
std::vector<Utils::Models::StatisticSummaryRow> selectStatisticsSummary(Poco::Data::Session& session,
                                                                        const std::string& requestType,
                                                                        const std::string& from, const std::string& to,
                                                                        std::int64_t limit, std::int64_t offset);

}  // namespace quorbal::Engine::Test
