#pragma once

namespace Poco::Net {
class MessageHeader;
}

namespace quorbal::Engine::Test {

// False when a request's body has no single framing: Content-Length together with
// Transfer-Encoding, or Content-Length values that are not one and the same decimal number. Two
// parsers of such a request may see its end in different places, and the bytes after it as another
// request.
bool hasOneFraming(const Poco::Net::MessageHeader& header);

}  // namespace quorbal::Engine::Test
