// Archives fetched from the file storage, unpacked within small limits so that runs stay fast.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "agent_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<char> bytes(data, data + size);
    quorbal::Utils::ArchiveLimits limits;
    limits.maxEntries = 64;
    limits.maxTotalBytes = 4 * 1024 * 1024;
    try {
        const auto files = quorbal::Utils::unpackArchive(bytes, limits);
        std::uint64_t total = 0;
        for (const auto& file : files) total += file.second.size();
        // An archive that unpacks must have kept all three limits: at most 64 files, 4,194,304
        // bytes in total, and maxRatio bytes out for each byte in. The trap is no C++ exception,
        // so the catch below cannot swallow a breach.
        if (files.size() > limits.maxEntries || total > limits.maxTotalBytes ||
            total > static_cast<std::uint64_t>(size) * limits.maxRatio) {
            __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
