#include "archive_reader.h"

#include <algorithm>
#include <istream>
#include <stdexcept>
#include <utility>

#include <Poco/Checksum.h>
#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipException.h>
#include <Poco/Zip/ZipStream.h>

#include "zip_reading_buffer.h"

namespace quorbal::Utils {
namespace {

// Local file headers in the bytes: an upper bound of the entries the library would read.
std::size_t countLocalHeaders(const std::vector<char>& bytes) {
    static const std::string kSignature("PK\x03\x04", 4);
    std::size_t count = 0;
    auto at = bytes.begin();
    while ((at = std::search(at, bytes.end(), kSignature.begin(), kSignature.end())) != bytes.end()) {
        ++count;
        at += static_cast<std::ptrdiff_t>(kSignature.size());
    }
    return count;
}

// Counts what decompression really yields against what the archive may unpack to.
class UnpackBudget {
public:
    UnpackBudget(std::size_t archiveSize, const ArchiveLimits& limits)
        : limits_(limits),
          allowed_(std::min<std::uint64_t>(limits.maxTotalBytes,
                                           static_cast<std::uint64_t>(archiveSize) * limits.maxRatio)) {}

    void spend(std::size_t count) {
        total_ += count;
        if (total_ <= allowed_) return;
        throw std::runtime_error(total_ > limits_.maxTotalBytes
                                     ? "Archive unpacks to more than " + std::to_string(limits_.maxTotalBytes) + " bytes"
                                     : "Archive unpacks to more than " + std::to_string(limits_.maxRatio) +
                                           " times its size");
    }
    std::uint64_t left() const { return allowed_ - total_; }

private:
    const ArchiveLimits& limits_;
    const std::uint64_t allowed_;
    std::uint64_t total_ = 0;
};

// Decompresses one entry into `into` (null: checked only) and checks its CRC.
void readEntry(std::istream& input, const std::string& name, const Poco::Zip::ZipLocalFileHeader& header,
               UnpackBudget& budget, std::vector<char>* into) {
    // Sized once from the header, as far as the budget lets a forged size go: no doubling as it grows.
    if (into != nullptr) into->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header.getUncompressedSize(), budget.left())));
    input.clear();
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    try {
        Poco::Zip::ZipInputStream reader(input, header, true);
        char chunk[8192];
        while (reader.read(chunk, sizeof(chunk)) || reader.gcount() > 0) {
            const auto count = static_cast<std::size_t>(reader.gcount());
            budget.spend(count);
            if (into != nullptr) into->insert(into->end(), chunk, chunk + count);
            crc.update(chunk, static_cast<unsigned>(count));
        }
    } catch (const Poco::Exception& error) {
        // The library checks the CRC itself at the end of some entries.
        if (error.displayText().find("CRC") == std::string::npos) throw;
        throw std::runtime_error("CRC failed for " + name);
    }
    if (crc.checksum() != header.getCRC()) throw std::runtime_error("CRC failed for " + name);
}

}  // namespace

void readArchive(const std::vector<char>& bytes, const ArchiveLimits& limits, const ArchiveEntryTarget& target) {
    // The library reads anything that is not an archive as an empty one; an import must not pass that off as empty.
    static const std::string kLocalHeader("PK\x03\x04", 4);
    static const std::string kEmptyArchive("PK\x05\x06", 4);
    const std::string prefix(bytes.begin(), bytes.begin() + std::min<std::size_t>(4, bytes.size()));
    if (prefix != kLocalHeader && prefix != kEmptyArchive) throw Poco::Zip::ZipException("Not a ZIP archive");
    // Counted before the library builds its table of every entry.
    if (countLocalHeaders(bytes) > limits.maxEntries) {
        throw std::runtime_error("Archive has more than " + std::to_string(limits.maxEntries) + " entries");
    }
    // Sizes in the headers are the archive's word: the budget counts what decompression yields.
    UnpackBudget budget(bytes.size(), limits);
    ZipReadingBuffer buffer(bytes.data(), bytes.size());
    std::istream input(&buffer);
    Poco::Zip::ZipArchive archive(input);
    // Headers are kept in a map ordered by name.
    for (auto entry = archive.headerBegin(); entry != archive.headerEnd(); ++entry) {
        const std::string& name = entry->first;
        const Poco::Zip::ZipLocalFileHeader& header = entry->second;
        if ((!name.empty() && name.back() == '/') || header.getUncompressedSize() == 0) continue;
        std::vector<char>* into = target(name);
        // What the buffer held goes before this entry's bytes arrive, not after.
        if (into != nullptr) std::vector<char>().swap(*into);
        readEntry(input, name, header, budget, into);
    }
}

std::optional<ArchiveEntry> lastArchiveEntry(const std::vector<char>& bytes, const std::string& namePart,
                                             const ArchiveLimits& limits) {
    ArchiveEntry last;
    bool found = false;
    readArchive(bytes, limits, [&](const std::string& name) -> std::vector<char>* {
        if (name.find(namePart) == std::string::npos) return nullptr;
        last.name = name;
        found = true;
        return &last.bytes;
    });
    if (!found) return std::nullopt;
    return std::optional<ArchiveEntry>(std::move(last));
}

}  // namespace quorbal::Utils
