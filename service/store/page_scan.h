#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Rows read straight off the table-leaf pages of a database file, without its schema or b-tree: what
// is left when an interior page, a table's root or the schema itself is damaged.
namespace quorbal::Engine::Test {

struct PageValue {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // text or blob
};

struct PageRow {
    std::int64_t rowid = 0;
    std::vector<PageValue> values;
};

// Whether the file's pages can be read this way without bringing back rows that were deleted: the
// write-ahead log is empty (else the file holds older versions of pages), and the free pages are known
// from an intact header or are zeroed by the library when freed (`freedPagesZeroed`).
bool pagesReadable(const std::string& path, bool freedPagesZeroed);

// Calls `row` for every cell of every table-leaf page of the file that is not a free page, whose record
// is whole on its page (rows spilling onto overflow pages are left out). Cells that do not parse are
// skipped.
void scanLeafRows(const std::string& path, const std::function<void(const PageRow&)>& row);

}  // namespace quorbal::Engine::Test
