#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http_exchange.h"

namespace quorbal::Testing {

// Fills `block` with the next piece of a body; false when the body is complete.
using BodySource = std::function<bool(std::string& block)>;

// `size` bytes of filler in 64 KiB pieces, never held whole.
BodySource fillerBody(std::uint64_t size);
// The pieces of `source` in chunked transfer coding, with the closing chunk.
BodySource chunked(BodySource source);
// A file's bytes between a head and a tail, read 64 KiB at a time.
BodySource fileBody(const std::string& head, const std::string& path, const std::string& tail);

// Sends the head, then the body from another thread while this one reads the reply until the server
// closes. A server that answers early and closes may cut the sending short: that is not an error.
HttpReply streamingExchange(unsigned short port, const std::string& head, const BodySource& body,
                            int timeoutSeconds = 120);

}  // namespace quorbal::Testing
