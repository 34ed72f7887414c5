/*
 * Builds zip archives in memory with Poco and hands them, whole or with bytes altered, to
 * readArchive and lastArchiveEntry. readArchive asks a callback for a target buffer by entry name,
 * and a null target means the content is not kept. The tests cover the order of the entries,
 * damaged data, forged Zip64 sizes, the unpacking limits and the choice of entries. Errors of the
 * Poco library and errors the reader raises itself are told apart by exception type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Zip/Compress.h>

#include "archive_reader.h"

using namespace quorbal::Utils;

namespace {

// For a directory only the name is used; the content is ignored.
struct ZipEntry {
    std::string name;
    std::string content;
    bool directory = false;
};

std::vector<char> makeZip(const std::vector<ZipEntry>& entries, bool zip64 = false) {
    std::ostringstream out(std::ios::binary);
    // The second argument says that the output can seek, which lets Poco go back and complete a
    // local header once the entry's sizes and checksum are known.
    Poco::Zip::Compress compress(out, true, zip64);
    for (const auto& entry : entries) {
        if (entry.directory) {
            compress.addDirectory(Poco::Path(entry.name, Poco::Path::PATH_UNIX), Poco::DateTime());
        } else {
            std::istringstream in(entry.content);
            compress.addFile(in, Poco::DateTime(), Poco::Path(entry.name, Poco::Path::PATH_UNIX),
                             Poco::Zip::ZipCommon::CM_DEFLATE);
        }
    }
    // Closing writes the central directory, so the bytes may be taken only after this.
    compress.close();
    const std::string bytes = out.str();
    return std::vector<char>(bytes.begin(), bytes.end());
}

using Files = std::vector<std::pair<std::string, std::vector<char>>>;

// Every file of the archive kept, as a caller that wants them all would.
Files unpackAll(const std::vector<char>& archive, const ArchiveLimits& limits = {}) {
    Files files;
    // The returned pointer leads into the vector, and the next emplace_back may move its elements.
    // This works as long as the reader has finished with one buffer before it asks for the next.
    readArchive(archive, limits, [&files](const std::string& name) {
        files.emplace_back(name, std::vector<char>());
        return &files.back().second;
    });
    return files;
}

std::string text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(ReadArchive, ReturnsFilesInNameOrderSkippingDirectoriesAndEmptyEntries) {
    // The explicit length keeps the leading zero byte, at which a plain C string would end.
    const auto archive = makeZip({{"zeta.bin", std::string("\x00\x01\x02zz", 5)},
                                  {"folder/", "", true},
                                  {"empty.txt", ""},
                                  {"alpha.txt", std::string(20000, 'a')}});
    const auto files = unpackAll(archive);
    // Four entries go in, and the directory and the empty file are left out of the result.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].first, "alpha.txt");
    EXPECT_EQ(text(files[0].second), std::string(20000, 'a'));
    EXPECT_EQ(files[1].first, "zeta.bin");
    EXPECT_EQ(text(files[1].second), std::string("\x00\x01\x02zz", 5));
}

TEST(ReadArchive, CorruptedEntryFailsWithItsName) {
    // The name has 8 characters and this is the first entry, so the compressed data starts at
    // offset 38 and the byte changed is its third, at offset 40.
    auto archive = makeZip({{"data.txt", std::string(64, 'q')}});
    // Flip a byte of the compressed data (after the 30-byte local header and the name).
    archive[30 + 8 + 2] ^= 0x55;
    // Poco::Exception does not derive from std::runtime_error, so the two handlers separate the
    // reader's own checksum message from a failure inside the library.
    try {
        unpackAll(archive);
        FAIL() << "a damaged entry was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CRC failed for data.txt");
    } catch (const Poco::Exception& error) {
        FAIL() << "library error instead of the CRC failure: " << error.displayText();
    }
}

TEST(ReadArchive, NotAnArchiveIsALibraryError) {
    const std::string text = "this is not a zip file at all";
    EXPECT_THROW(unpackAll(std::vector<char>(text.begin(), text.end())), Poco::Exception);
}

TEST(ReadArchive, AZip64RecordIsReadAndOneClaimingMoreBytesThanFollowFailsWithoutTakingThem) {
    const std::string content(5000, 'z');
    const auto archive = makeZip({{"inner.evo", content}}, true);
    const auto files = unpackAll(archive);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(text(files[0].second), content);

    // The record's size field follows its signature; the library would allocate what it claims.
    const std::string signature("PK\x06\x06", 4);
    // The record is found by its signature, because its position depends on how well the content
    // was compressed.
    const auto record = std::search(archive.begin(), archive.end(), signature.begin(), signature.end());
    ASSERT_NE(record, archive.end());
    const std::size_t sizeField = static_cast<std::size_t>(record - archive.begin()) + signature.size();
    for (const std::uint64_t claimed : {std::uint64_t{0x0606060606060606}, std::uint64_t{1} << 40}) {
        auto forged = archive;
        // Zip stores numbers with the lowest byte first. For 1 << 40 this puts a 1 into the sixth
        // byte and zeros into the other seven.
        for (int i = 0; i < 8; ++i) forged[sizeField + i] = static_cast<char>(claimed >> (8 * i));
        try {
            unpackAll(forged);
            ADD_FAILURE() << "case: " << claimed << ": unpacked";
        } catch (const Poco::Exception&) {
        } catch (const std::exception& error) {
            // A failed huge allocation would throw std::bad_alloc, which is no Poco exception and
            // so ends up here; the empty handler above takes the expected refusal.
            ADD_FAILURE() << "case: " << claimed << ": " << error.what();
        }
    }
}

TEST(ReadArchive, ArchiveBeyondALimitFailsSayingWhich) {
    std::vector<ZipEntry> manyEntries;
    // Counting from 0 through 10000 gives 10001 entries, one more than the limit.
    for (int i = 0; i <= 10000; ++i) manyEntries.push_back({"e" + std::to_string(i) + ".txt", "x"});
    std::string noise(2000, '\0');
    // Pseudo-random bytes hardly compress, so this archive stays far from the ratio limit and
    // meets the byte limit instead. The fixed start value makes the bytes the same on each run.
    unsigned state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    struct Row {
        const char* name;
        std::vector<char> archive;
        ArchiveLimits limits;
        std::string error;
    };
    ArchiveLimits small;
    small.maxTotalBytes = 1000;
    // Deflate shrinks 2 MiB of zeros to roughly 2 KB. A hundred times that is about 200 KB, so the
    // ratio limit is passed long before the content ends.
    const Row rows[] = {
        {"10001 entries", makeZip(manyEntries), {}, "Archive has more than 10000 entries"},
        {"zeros that expand 1000 times", makeZip({{"zeros.evo", std::string(2 * 1024 * 1024, '\0')}}), {},
         "Archive unpacks to more than 100 times its size"},
        {"more bytes than allowed", makeZip({{"noise.evo", noise}}), small, "Archive unpacks to more than 1000 bytes"},
    };
    for (const Row& row : rows) {
        try {
            unpackAll(row.archive, row.limits);
            ADD_FAILURE() << "case: " << row.name << ": unpacked";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), row.error) << "case: " << row.name;
        }
    }
}

TEST(ReadArchive, OnlyTheEntriesATargetAsksForAreKeptAndEveryEntryIsChecked) {
    const auto archive = makeZip({{"a.evo", "first"}, {"b.txt", std::string(3000, 'b')}, {"c.evo", "second"}});
    std::vector<std::string> asked;
    std::vector<char> kept;
    readArchive(archive, {}, [&](const std::string& name) -> std::vector<char>* {
        asked.push_back(name);
        return name == "c.evo" ? &kept : nullptr;
    });
    // The callback is asked about each entry, including the two it turns down.
    EXPECT_EQ(asked, (std::vector<std::string>{"a.evo", "b.txt", "c.evo"}));
    EXPECT_EQ(text(kept), "second");

    // A damaged entry nobody keeps still fails the archive.
    auto damaged = makeZip({{"a.txt", std::string(64, 'q')}, {"b.evo", "kept"}});
    // Here the name has 5 characters, so the compressed data starts at offset 35 and its third
    // byte is changed.
    damaged[30 + 5 + 2] ^= 0x55;
    try {
        readArchive(damaged, {}, [&kept](const std::string&) { return &kept; });
        FAIL() << "a damaged entry that is not kept was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CRC failed for a.txt");
    }
}

TEST(LastArchiveEntry, TheLastMatchingNameWinsAndNoneWithoutOne) {
    const auto archive = makeZip({{"b.evo", "later"}, {"readme.txt", "text"}, {"a.evo", "earlier"}});
    // "Last" goes by name and not by position: a.evo was added after b.evo, yet b.evo is the
    // answer.
    const auto entry = lastArchiveEntry(archive, ".evo");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "b.evo");
    EXPECT_EQ(text(entry->bytes), "later");
    // Its buffer holds the entry alone: sized from the header, not grown past it.
    EXPECT_EQ(entry->bytes.capacity(), entry->bytes.size());

    // No match is an empty result and not an error.
    EXPECT_FALSE(lastArchiveEntry(makeZip({{"readme.txt", "text"}}), ".evo").has_value());
    ArchiveLimits small;
    small.maxTotalBytes = 100;
    // The limit counts entries that are not wanted too: big.txt unpacks to 200 bytes against the
    // 100 allowed, although the matching entry holds a single byte.
    EXPECT_THROW(lastArchiveEntry(makeZip({{"big.txt", std::string(200, 'x')}, {"a.evo", "e"}}), ".evo", small),
                 std::runtime_error);
}
