#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorbal::Utils::Models {

// One ranked candidate of a recognition as the point-of-sale software reports it.
struct RecognitionCandidate {
    std::string product_code;
    std::string product_name;
    std::string product_category;
    double product_rate = 0;
};

// The cashier's feedback on one recognition; the camera receives only `sid` and `id`.
struct RecognitionInfo {
    std::string sid;
    std::string id;
    std::string product_name;
    std::int32_t response_time_ms = 0;
    std::string method_of_selection = "unknown";
    std::string position_relevance;
    std::string product_category;
    double product_weight = 0;
    std::vector<RecognitionCandidate> top_recognition;
};

}  // namespace quorbal::Utils::Models
