/*
 * Supplies a fixed table of storage addresses, with the reason expected for each, and pulls the
 * reasons actually reported out of captured log messages, so that a test can compare the two.
 */
#include "unusable_storage.h"

namespace quorbal::Testing {

const std::vector<UnusableStorageAddress>& unusableStorageAddresses() {
    static const std::vector<UnusableStorageAddress> rows = {
        {"empty", "", "storage address without a host: "},
        {"other scheme", "ftp://127.0.0.1:9000", "unsupported storage scheme: ftp"},
        {"port not a number", "https://127.0.0.1:ninety", "*"},
        // Off this PC by the rule, on this machine for a socket: refused before any connection.
        {"plain HTTP off this PC", "http://0.0.0.0:9",
         "credentials withheld: plain HTTP to a host off this PC (plain_http_credentials_enable is off): "
         "http://0.0.0.0:9"},
    };
    return rows;
}

std::vector<std::string> reportedStorageReasons(const std::vector<std::string>& messages) {
    static const std::string kPrefix = "S3ClientProvider() exception: ";
    std::vector<std::string> reasons;
    for (const auto& message : messages) {
        // Searching backwards from position 0 tests the start only. The prefix ends in a space, so
        // a message that is just the prefix fails the ';' test and the length below cannot wrap
        // around.
        if (message.rfind(kPrefix, 0) != 0 || message.back() != ';') continue;
        reasons.push_back(message.substr(kPrefix.size(), message.size() - kPrefix.size() - 1));
    }
    return reasons;
}

}  // namespace quorbal::Testing
