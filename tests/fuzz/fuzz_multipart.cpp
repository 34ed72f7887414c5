// Multipart upload bodies from local clients: the content type on the first line, the body after it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "multipart_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string contentType = input.substr(0, end);
    const std::string body = end == std::string::npos ? std::string() : input.substr(end + 1);
    const auto file = quorbal::Engine::Test::extractFirstPart(contentType, body);
    // The file is a piece of the body, never more.
    if (file && file->size() > body.size()) __builtin_trap();
    return 0;
}
