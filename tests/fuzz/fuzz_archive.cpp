// Archives fetched from the file storage, unpacked within small limits so that runs stay fast.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<char> bytes(data, data + size);
    quorbal::Utils::ArchiveLimits limits;
    limits.maxEntries = 64;
    limits.maxTotalBytes = 4 * 1024 * 1024;
    try {
        // Every entry kept, so that the limits are checked against all that was unpacked.
        std::vector<std::vector<char>> files;
        quorbal::Utils::readArchive(bytes, limits, [&files](const std::string&) {
            files.emplace_back();
            return &files.back();
        });
        std::uint64_t total = 0;
        for (const auto& file : files) total += file.size();
        if (files.size() > limits.maxEntries || total > limits.maxTotalBytes ||
            total > static_cast<std::uint64_t>(size) * limits.maxRatio) {
            __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
