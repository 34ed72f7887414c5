#pragma once

#include <string>
#include <vector>

namespace quorbal::Testing {

// A storage address the S3 client cannot use, and the reason the agent reports for it.
struct UnusableStorageAddress {
    const char* name;
    std::string address;
    std::string reason;  // "*": whatever the URI parser says
};

const std::vector<UnusableStorageAddress>& unusableStorageAddresses();

// The reasons of the "S3ClientProvider() exception: <reason>;" lines among the messages, in order.
std::vector<std::string> reportedStorageReasons(const std::vector<std::string>& messages);

}  // namespace quorbal::Testing
