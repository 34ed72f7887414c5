// Error replies of the file storage: the first two bytes give the status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "s3_error_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int status = 100 + (data[0] << 8 | data[1]) % 500;
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto error = quorbal::Engine::Sync::s3ErrorOfReply(status, body);
    if (error.name.empty() && body.find("<Code></Code>") == std::string::npos) __builtin_trap();
    if (error.httpStatus != status) __builtin_trap();
    return 0;
}
