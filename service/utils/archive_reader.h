#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorbal::Utils {

// What an archive may unpack to: a zip bomb fails before it fills memory.
struct ArchiveLimits {
    std::size_t maxEntries = 10000;
    std::uint64_t maxTotalBytes = 1ULL << 30;  // all entries together, as decompressed
    std::uint64_t maxRatio = 100;              // decompressed bytes per byte of the archive
};

// Where the bytes of a file entry go, asked with its name before they are read: a buffer the reader
// fills (emptied first), or null for bytes that are only checked and dropped.
using ArchiveEntryTarget = std::function<std::vector<char>*(const std::string& name)>;

// Reads the files of a ZIP archive one at a time, in ascending name order, directories and empty entries
// skipped; every entry is decompressed and its CRC checked, but only the bytes a target asked for are
// kept, so memory holds the archive and those. Beyond a limit it fails with a std::runtime_error saying
// which; a damaged archive fails with a Poco::Exception or a std::runtime_error naming the entry.
void readArchive(const std::vector<char>& bytes, const ArchiveLimits& limits, const ArchiveEntryTarget& target);

struct ArchiveEntry {
    std::string name;
    std::vector<char> bytes;
};

// The last file in name order whose name holds `namePart`, the whole archive checked; none when no
// file's name holds it.
std::optional<ArchiveEntry> lastArchiveEntry(const std::vector<char>& bytes, const std::string& namePart,
                                             const ArchiveLimits& limits = {});

}  // namespace quorbal::Utils
