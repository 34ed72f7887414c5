#include "write_behind_buffer.h"

#include <algorithm>

namespace quorbal::Platform {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

WriteBehindBuffer::WriteBehindBuffer(std::streambuf& target, std::uint64_t chunkBytes, ChunkDone chunkDone)
    : target_(target), chunkBytes_(std::max<std::uint64_t>(chunkBytes, 1)), chunkDone_(std::move(chunkDone)),
      buffer_(kBufferBytes) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

WriteBehindBuffer::~WriteBehindBuffer() {
    drain();
    target_.pubsync();
}

WriteBehindBuffer::int_type WriteBehindBuffer::overflow(int_type character) {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
    *pptr() = traits_type::to_char_type(character);
    pbump(1);
    return character;
}

int WriteBehindBuffer::sync() {
    return drain() && target_.pubsync() == 0 ? 0 : -1;
}

// Hands the buffered bytes on, a chunk's remainder at a time, and reports every chunk completed.
bool WriteBehindBuffer::drain() {
    const char* next = pbase();
    while (next < pptr()) {
        const std::uint64_t room = chunkStart_ + chunkBytes_ - written_;
        const auto count = static_cast<std::streamsize>(std::min<std::uint64_t>(room, pptr() - next));
        if (target_.sputn(next, count) != count) return false;
        next += count;
        written_ += static_cast<std::uint64_t>(count);
        if (written_ == chunkStart_ + chunkBytes_) {
            // The chunk must be in the file, not in the target's buffer, before it is pushed on.
            if (target_.pubsync() != 0) return false;
            chunkDone_(chunkStart_, written_);
            chunkStart_ = written_;
        }
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
}

}  // namespace quorbal::Platform
