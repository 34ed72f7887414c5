// Multipart upload bodies from local clients: the content type on the first line, the body after it.
// The body is taken apart where it is kept, in a file, as the upload route does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "multipart_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string contentType = input.substr(0, end);
    const std::string body = end == std::string::npos ? std::string() : input.substr(end + 1);
    const auto delimiter = quorbal::Engine::Test::multipartDelimiter(contentType);
    if (!delimiter) return 0;

    static const std::string path = "/tmp/fuzz_multipart_" + std::to_string(getpid()) + ".body";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    const auto part = quorbal::Engine::Test::locateFirstPart(*delimiter, path);
    std::remove(path.c_str());
    // The file is a piece of the body, never more.
    if (part && (part->offset > body.size() || part->length > body.size() - part->offset)) __builtin_trap();
    return 0;
}
