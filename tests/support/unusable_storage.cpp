/*
 * Holds a fixed table of storage addresses with the reason expected for each, and cuts such
 * reasons out of log messages so that the two can be compared.
 */
#include "unusable_storage.h"

namespace quorbal::Testing {

const std::vector<UnusableStorageAddress>& unusableStorageAddresses() {
    static const std::vector<UnusableStorageAddress> rows = {
        {"empty", "", "storage address without a host: "},
        {"other scheme", "ftp://127.0.0.1:9000", "unsupported storage scheme: ftp"},
        {"port not a number", "https://127.0.0.1:ninety", "*"},
    };
    return rows;
}

std::vector<std::string> reportedStorageReasons(const std::vector<std::string>& messages) {
    static const std::string kPrefix = "S3ClientProvider() exception: ";
    std::vector<std::string> reasons;
    for (const auto& message : messages) {
        // The prefix test comes first, so back() runs only on a message that is not empty.
        if (message.rfind(kPrefix, 0) != 0 || message.back() != ';') continue;
        reasons.push_back(message.substr(kPrefix.size(), message.size() - kPrefix.size() - 1));
    }
    return reasons;
}

}  // namespace quorbal::Testing
