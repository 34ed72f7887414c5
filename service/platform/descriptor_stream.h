#pragma once

#include <ext/stdio_filebuf.h>
#include <ios>

namespace quorbal::Platform {

// A stream that owns the C runtime descriptor it was opened on and closes it when destroyed.
template <typename Stream>
class DescriptorStream : public Stream {
public:
    DescriptorStream(int descriptor, std::ios::openmode mode) : Stream(nullptr), buffer_(descriptor, mode) {
        this->rdbuf(&buffer_);
    }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace quorbal::Platform
