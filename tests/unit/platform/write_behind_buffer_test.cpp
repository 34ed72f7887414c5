/*
 * Drives a stream buffer that passes bytes on to a target buffer and calls back with the start and
 * end offset of each full chunk. The tests write through an ordinary output stream, flush it, and
 * then compare the target's bytes and the recorded ranges with values computed from the total
 * size. A second target that refuses every byte checks that the failure reaches the stream's
 * state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "write_behind_buffer.h"

using quorbal::Platform::WriteBehindBuffer;

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// The letters repeat every 26 bytes. Since 1000 is not a multiple of 26, neighbouring chunks start
// with different letters, so lost, doubled or swapped chunks change the text.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

}  // namespace

// Each chunk is reported once it is complete in the target, in order and without gaps, whatever the
// sizes of the writes; what follows the last whole chunk reaches the target too, unreported.
TEST(WriteBehindBuffer, ReportsEachCompleteChunkOnceItIsInTheTarget) {
    struct Case {
        const char* name;
        std::vector<std::size_t> writes;
    };
    // The chunk size is 1000 throughout. 500 writes of 7 bytes give 3500, the same total as the
    // single write, so both must report three ranges and leave 500 bytes unreported, although no
    // small write ends on the first chunk edge.
    const std::vector<Case> cases = {
        {"small writes", std::vector<std::size_t>(500, 7)},
        {"one write over several chunks", {3500}},
        {"writes ending on chunk edges", {1000, 1000}},
        {"less than a chunk", {999}},
        {"a write larger than the buffer", {100, 200000, 5}},
    };
    for (const auto& row : cases) {
        std::stringbuf target;
        std::vector<Range> reported;
        std::vector<std::size_t> targetSizeAtReport;
        std::size_t total = 0;
        for (const auto size : row.writes) total += size;
        const std::string data = pattern(total);
        {
            // The callback notes how much the target holds at the moment of each report; the final
            // size could not show whether a report came too early.
            WriteBehindBuffer buffer(target, 1000, [&](std::uint64_t start, std::uint64_t end) {
                reported.emplace_back(start, end);
                targetSizeAtReport.push_back(target.str().size());
            });
            std::ostream out(&buffer);
            std::size_t at = 0;
            for (const auto size : row.writes) {
                out.write(data.data() + at, static_cast<std::streamsize>(size));
                at += size;
            }
            // Pushes on the bytes after the last full chunk, and has to come before the stream's
            // state is read. The inner scope then ends the buffer's life before the target is
            // examined.
            out.flush();
            EXPECT_TRUE(out.good()) << "case: " << row.name;
        }
        EXPECT_EQ(target.str(), data) << "case: " << row.name;
        std::vector<Range> expected;
        // Counts full chunks alone: a total of 999 gives no range, 2000 gives two, and 200105
        // gives 200, the last being 199000 to 200000 with 105 bytes left over.
        for (std::uint64_t start = 0; start + 1000 <= total; start += 1000) expected.emplace_back(start, start + 1000);
        EXPECT_EQ(reported, expected) << "case: " << row.name;
        // The target may already hold more than the reported end, but not less: a range announced
        // before its bytes arrived would be useless to the receiver.
        for (std::size_t i = 0; i < reported.size(); ++i)
            EXPECT_GE(targetSizeAtReport[i], reported[i].second) << "case: " << row.name << ", chunk " << i;
    }
}

// A target that stops taking bytes fails the stream instead of dropping them silently.
TEST(WriteBehindBuffer, AFailingTargetFailsTheStream) {
    // Has no put area, so each byte offered to it ends in overflow, which answers with
    // end-of-file, the standard sign of a failed write.
    class Refusing : public std::streambuf {
    protected:
        int_type overflow(int_type) override { return traits_type::eof(); }
    } target;
    WriteBehindBuffer buffer(target, 1000, [](std::uint64_t, std::uint64_t) {});
    std::ostream out(&buffer);
    const std::string data = pattern(200000);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The buffer may hold back bytes it has accepted, so the flush forces a last attempt before
    // the state is checked.
    out.flush();
    EXPECT_FALSE(out.good());
}
