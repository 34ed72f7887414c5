#pragma once

#include <cstddef>
#include <streambuf>

namespace quorbal::Utils {

// The bytes of a ZIP archive as a seekable stream for the ZIP library. The library reads the size
// field of a ZIP64 end-of-directory record and allocates that many bytes before reading them, so a
// forged size would take the whole memory of the station: where a read of that field finds a size
// larger than the bytes left (or a field cut short), the stream ends there instead, and the library
// fails on a short read.
// Signatures met inside an entry's data are never read as a record, so they are left alone.
class ZipReadingBuffer : public std::streambuf {
public:
    ZipReadingBuffer(const char* data, std::size_t size);

protected:
    std::streamsize xsgetn(char* destination, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    // Just past the last ZIP64 record signature read as a record header; null when there is none.
    const char* afterRecordSignature_ = nullptr;
};

}  // namespace quorbal::Utils
