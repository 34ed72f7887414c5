#pragma once

#include <cstdint>
#include <functional>
#include <streambuf>
#include <vector>

namespace quorbal::Platform {

// Passes what is written on to another buffer and, each time a chunk of the given size is complete
// there, reports its range [start, end). A long file written through it can so be pushed to the
// disk a chunk at a time instead of piling up in the page cache, where a later sync of anyone on
// the same file system would wait behind all of it.
class WriteBehindBuffer : public std::streambuf {
public:
    using ChunkDone = std::function<void(std::uint64_t start, std::uint64_t end)>;

    WriteBehindBuffer(std::streambuf& target, std::uint64_t chunkBytes, ChunkDone chunkDone);
    ~WriteBehindBuffer() override;
    WriteBehindBuffer(const WriteBehindBuffer&) = delete;
    WriteBehindBuffer& operator=(const WriteBehindBuffer&) = delete;

protected:
    int_type overflow(int_type character) override;
    int sync() override;

private:
    bool drain();

    std::streambuf& target_;
    const std::uint64_t chunkBytes_;
    ChunkDone chunkDone_;
    std::vector<char> buffer_;
    std::uint64_t written_ = 0;     // handed to the target so far
    std::uint64_t chunkStart_ = 0;  // start of the chunk being filled
};

}  // namespace quorbal::Platform
