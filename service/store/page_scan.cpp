/*
 * Reads rows from a SQLite file's raw bytes, trusting no number in them before checking it against
 * the page or file size. scanLeafRows walks the pages by number, skips those freePages lists, and
 * passes each cell of a table-leaf page to cell, which decodes the record with varint and value.
 * Whatever does not parse comes back as an empty optional and is dropped, so damage costs single
 * cells or pages rather than the scan. pagesReadable is to be asked first, because the scan itself
 * goes on without a free list when that cannot be followed.
 */
#include "page_scan.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

namespace quorbal::Engine::Test {
namespace {

// The array's closing zero byte is part of the comparison, which makes it the 16 bytes a database
// file starts with.
constexpr char kMagic[] = "SQLite format 3";
constexpr std::size_t kHeader = 100;
constexpr unsigned char kTableLeaf = 0x0D;

// Big-endian, as SQLite stores its numbers: 00 00 01 02 gives 258. The caller makes sure that four
// bytes are there; the casts keep bytes from 0x80 up from turning negative.
std::uint32_t read32(const std::string& page, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(page[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(page[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(page[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(page[at + 3]));
}

std::uint32_t read16(const std::string& page, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(page[at])) << 8) | static_cast<unsigned char>(page[at + 1]);
}

// SQLite's variable-length integer at `at`, before `end`; advances `at`.
std::optional<std::int64_t> varint(const std::string& page, std::size_t& at, std::size_t end) {
    // Seven bits per byte, highest first, while the top bit is set: 81 00 gives (1 << 7) | 0 =
    // 128. A ninth byte adds all its eight bits, which fills 64.
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return std::nullopt;
        const auto byte = static_cast<unsigned char>(page[at++]);
        if (i == 8) return static_cast<std::int64_t>((value << 8) | byte);
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// The page size from an intact header, else nothing.
std::optional<std::size_t> headerPageSize(const std::string& first) {
    if (first.size() < kHeader || std::memcmp(first.data(), kMagic, sizeof(kMagic)) != 0) return std::nullopt;
    std::size_t size = read16(first, 16);
    // 65536 does not fit the two-byte field, so the format writes it as 1.
    if (size == 1) size = 65536;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 4100 & 4099 is
    // 4096.
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
    return size;
}

// The pages on the free list, as the header and its trunk pages say; nothing when the list cannot be
// followed.
std::optional<std::set<std::uint32_t>> freePages(std::ifstream& file, const std::string& first, std::size_t size,
                                                 std::uint64_t pageCount) {
    std::set<std::uint32_t> free;
    std::uint32_t trunk = read32(first, 32);
    std::string page(size, '\0');
    while (trunk != 0) {
        // A trunk page met a second time means the list runs in a circle, which would otherwise
        // never end.
        if (trunk > pageCount || !free.insert(trunk).second) return std::nullopt;
        file.seekg(static_cast<std::streamoff>((trunk - 1) * size));
        if (!file.read(&page[0], static_cast<std::streamsize>(size))) return std::nullopt;
        const std::uint32_t leaves = read32(page, 4);
        // A trunk page holds the next trunk's number, the count and then four bytes per leaf, so
        // 4096 bytes have room for (4096 - 8) / 4 = 1022.
        if (leaves > (size - 8) / 4) return std::nullopt;
        for (std::uint32_t i = 0; i < leaves; ++i) free.insert(read32(page, 8 + 4 * i));
        trunk = read32(page, 0);
    }
    return free;
}

// Decodes one value by its serial type from the record's body; `at` moves past the bytes used, and
// stays put for NULL and the constants 0 and 1, which take none.
std::optional<PageValue> value(const std::string& page, std::int64_t type, std::size_t& at, std::size_t end) {
    PageValue v;
    auto integer = [&](std::size_t bytes) -> std::optional<PageValue> {
        if (at + bytes > end) return std::nullopt;
        // The first byte carries the sign: FF FE starts as -1 and becomes -2.
        std::int64_t n = static_cast<signed char>(page[at]);
        for (std::size_t i = 1; i < bytes; ++i) n = (n << 8) | static_cast<unsigned char>(page[at + i]);
        at += bytes;
        v.kind = PageValue::Kind::Integer;
        v.integer = n;
        return v;
    };
    switch (type) {
        case 0: return v;
        case 1: return integer(1);
        case 2: return integer(2);
        case 3: return integer(3);
        case 4: return integer(4);
        case 5: return integer(6);
        case 6: return integer(8);
        case 7: {
            if (at + 8 > end) return std::nullopt;
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(page[at + i]);
            at += 8;
            v.kind = PageValue::Kind::Real;
            std::memcpy(&v.real, &bits, sizeof(v.real));
            return v;
        }
        case 8:
        case 9:
            v.kind = PageValue::Kind::Integer;
            v.integer = type - 8;
            return v;
        default:
            break;
    }
    if (type < 12) return std::nullopt;
    // Even types are blobs and odd ones text: 18 is a blob and 19 a text, both of (18 - 12) / 2 =
    // (19 - 13) / 2 = 3 bytes.
    const auto length = static_cast<std::size_t>((type - (type % 2 == 0 ? 12 : 13)) / 2);
    if (at + length > end) return std::nullopt;
    v.kind = type % 2 == 0 ? PageValue::Kind::Blob : PageValue::Kind::Text;
    v.bytes = page.substr(at, length);
    at += length;
    return v;
}

// One cell of a table-leaf page: rowid and record, whole on the page.
std::optional<PageRow> cell(const std::string& page, std::size_t at) {
    const std::size_t size = page.size();
    const auto payload = varint(page, at, size);
    const auto rowid = varint(page, at, size);
    // Beyond what fits on a page it spills onto overflow pages.
    if (!payload || !rowid || *payload < 1 || static_cast<std::size_t>(*payload) > size - 35) return std::nullopt;
    const std::size_t end = at + static_cast<std::size_t>(*payload);
    if (end > size) return std::nullopt;
    std::size_t header = at;
    const auto headerSize = varint(page, header, end);
    if (!headerSize || *headerSize < 1 || at + static_cast<std::size_t>(*headerSize) > end) return std::nullopt;
    // The header's size counts its own varint, so it is measured from `at`, not from where the
    // types start.
    const std::size_t headerEnd = at + static_cast<std::size_t>(*headerSize);
    std::size_t body = headerEnd;
    PageRow row{*rowid, {}};
    while (header < headerEnd) {
        const auto type = varint(page, header, headerEnd);
        if (!type) return std::nullopt;
        const auto v = value(page, *type, body, end);
        if (!v) return std::nullopt;
        row.values.push_back(*v);
    }
    // The values must fill the payload exactly; this drops bytes that only happen to look like a
    // record.
    if (body != end) return std::nullopt;
    return row;
}

}  // namespace

bool pagesReadable(const std::string& path, bool freedPagesZeroed) {
    std::error_code error;
    // A missing log sets `error` and counts as empty.
    const auto log = std::filesystem::file_size(path + "-wal", error);
    if (!error && log > 0) return false;
    if (freedPagesZeroed) return true;
    std::ifstream file(path, std::ios::binary);
    std::string first(kHeader, '\0');
    if (!file.read(&first[0], static_cast<std::streamsize>(kHeader))) return false;
    const auto size = headerPageSize(first);
    if (!size) return false;
    const auto pages = std::filesystem::file_size(path, error) / *size;
    return !error && freePages(file, first, *size, pages).has_value();
}

void scanLeafRows(const std::string& path, const std::function<void(const PageRow&)>& row) {
    std::ifstream file(path, std::ios::binary);
    std::string first(kHeader, '\0');
    if (!file.read(&first[0], static_cast<std::streamsize>(kHeader))) return;
    // The agent's pages are 4 KiB; a damaged header says nothing.
    const std::size_t size = headerPageSize(first).value_or(4096);
    std::error_code error;
    // A partial page at the end of the file is not counted.
    const std::uint64_t pages = std::filesystem::file_size(path, error) / size;
    if (error) return;
    // Without a list no page is skipped here; free pages that were zeroed still drop out below, as
    // their type byte is 0.
    const std::set<std::uint32_t> free = freePages(file, first, size, pages).value_or(std::set<std::uint32_t>{});
    // A failed read in freePages leaves the stream in an error state, in which every later read
    // would fail.
    file.clear();
    std::string page(size, '\0');
    for (std::uint64_t number = 1; number <= pages; ++number) {
        if (free.count(static_cast<std::uint32_t>(number)) != 0) continue;
        file.seekg(static_cast<std::streamoff>((number - 1) * size));
        if (!file.read(&page[0], static_cast<std::streamsize>(size))) return;
        // On page 1 the page header follows the file header, yet cell offsets still count from the
        // start of the page.
        const std::size_t at = number == 1 ? kHeader : 0;
        if (static_cast<unsigned char>(page[at]) != kTableLeaf) continue;
        const std::uint32_t cells = read16(page, at + 3);
        // Eight bytes of page header and two per cell must fit, so a 4096-byte page has at most
        // 2044 cells.
        if (at + 8 + 2 * std::size_t{cells} > size) continue;
        for (std::uint32_t i = 0; i < cells; ++i) {
            const std::uint32_t offset = read16(page, at + 8 + 2 * i);
            if (offset < at + 8 || offset >= size) continue;
            if (const auto found = cell(page, offset)) row(*found);
        }
    }
}

}  // namespace quorbal::Engine::Test
