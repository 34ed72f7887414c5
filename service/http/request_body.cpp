/*
 * Reads a request body from its stream in blocks, into a string, into a caller's stream or into
 * nothing. The three ways share one loop that enforces the limit and tells a complete body from a
 * cut one; the text is kept, so asking again does not touch the stream.
 */
#include "request_body.h"

#include <istream>
#include <limits>
#include <ostream>
#include <sstream>

#include <Poco/Net/HTTPServerRequest.h>

#include "connection_guard.h"

namespace quorbal::Engine::Test {

const std::string& RequestBody::text() {
    if (!text_) {
        std::ostringstream out;
        read(&out, kTextLimit);
        text_ = out.str();
    }
    return *text_;
}

std::uint64_t RequestBody::copyTo(std::ostream& out) {
    return read(&out, kUploadLimit);
}

void RequestBody::discard() {
    if (state_ == State::Unread) read(nullptr, std::numeric_limits<std::uint64_t>::max());
}

bool RequestBody::framedAndUnread() const {
    return state_ == State::Unread && (request_.hasContentLength() || request_.getChunkedTransferEncoding());
}

std::uint64_t RequestBody::read(std::ostream* sink, std::uint64_t limit) {
    // Set before anything can throw, so that a later discard does not resume a body that was
    // refused or cut.
    state_ = State::Done;
    const bool framed = request_.hasContentLength();
    // A declared length over the limit is refused before a byte is read; the running total catches
    // chunked bodies.
    if (framed && static_cast<std::uint64_t>(request_.getContentLength64()) > limit) throw PayloadTooLarge();

    const ConnectionGuard::Reading reading;
    std::istream& in = request_.stream();
    char block[8192];
    std::uint64_t total = 0;
    for (;;) {
        in.read(block, sizeof(block));
        const auto count = static_cast<std::uint64_t>(in.gcount());
        if (count == 0) break;
        total += count;
        if (total > limit) throw PayloadTooLarge();
        if (sink != nullptr) sink->write(block, static_cast<std::streamsize>(count));
    }
    // A cut connection ends the stream like a finished body: tell them apart before anyone uses it.
    if (reading.cut() || in.bad()) throw IncompleteBody();
    // 60 bytes received of a declared 100 are an error, not a short body.
    if (framed && total < static_cast<std::uint64_t>(request_.getContentLength64())) throw IncompleteBody();
    if (sink != nullptr && !sink->flush()) throw std::runtime_error("cannot store the request body");
    return total;
}

}  // namespace quorbal::Engine::Test
