/*
 * Serves an in-memory archive as a read-only, seekable stream and checks one size field on the
 * way. A four-byte read that matches the record signature leaves a mark at the position after it,
 * and the next read uses up that mark. Only an eight-byte read starting exactly there is treated
 * as the size field.
 */
#include "zip_reading_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorbal::Utils {
namespace {

constexpr char kZip64RecordSignature[] = {'P', 'K', '\x06', '\x06'};
constexpr std::streamsize kSignatureSize = sizeof kZip64RecordSignature;
constexpr std::streamsize kSizeFieldSize = 8;

// Starts at the last byte, the most significant: 2C 01 followed by six zeros gives 300. The
// unsigned cast keeps bytes from 0x80 up from sign-extending over the higher bits.
std::uint64_t littleEndian64(const char* bytes) {
    std::uint64_t value = 0;
    for (int i = kSizeFieldSize - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

// The bytes are not copied, so they must outlive this buffer.
ZipReadingBuffer::ZipReadingBuffer(const char* data, std::size_t size) {
    // The get area spans the whole archive and only reads; std::streambuf wants it mutable.
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
}

std::streamsize ZipReadingBuffer::xsgetn(char* destination, std::streamsize count) {
    // With 100 bytes left, the field itself takes 8, so a size of 92 passes and 93 ends the
    // stream.
    const bool sizeField = count == kSizeFieldSize && gptr() == afterRecordSignature_;
    // Cleared on every read, after the test above, so a mark never survives past the next read.
    afterRecordSignature_ = nullptr;
    const std::streamsize left = egptr() - gptr();
    // A field cut short counts as forged too: the library reads the missing bytes as zeros.
    if (sizeField && (left < kSizeFieldSize ||
                      littleEndian64(gptr()) > static_cast<std::uint64_t>(left - kSizeFieldSize))) {
        setg(eback(), egptr(), egptr());
        return 0;
    }
    const std::streamsize taken = std::min(count, left);
    std::memcpy(destination, gptr(), static_cast<std::size_t>(taken));
    // setg is used because gbump takes an int, too narrow for very large archives.
    setg(eback(), gptr() + taken, egptr());
    if (taken == kSignatureSize && std::memcmp(destination, kZip64RecordSignature, kSignatureSize) == 0)
        afterRecordSignature_ = gptr();
    return taken;
}

ZipReadingBuffer::pos_type ZipReadingBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                     std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const char* base = direction == std::ios_base::beg ? eback() : direction == std::ios_base::cur ? gptr() : egptr();
    const off_type target = (base - eback()) + offset;
    // The end itself is a valid target: in a 100-byte archive, offset -22 from the end gives 78
    // and offset 0 gives 100. A refused seek leaves the position unchanged.
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

ZipReadingBuffer::pos_type ZipReadingBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace quorbal::Utils
