#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
}

namespace quorbal::Engine::Test {

// A body larger than its route accepts: answered 413 and read no further.
class PayloadTooLarge : public std::runtime_error {
public:
    PayloadTooLarge() : std::runtime_error("request body too large") {}
};

// A body that did not arrive whole (the client stopped, or its time ran out).
class IncompleteBody : public std::runtime_error {
public:
    IncompleteBody() : std::runtime_error("request body incomplete") {}
};

// The body of one local request, read only as far as its route needs it and never beyond a limit.
class RequestBody {
public:
    static constexpr std::uint64_t kTextLimit = std::uint64_t{1} << 20;     // JSON bodies
    static constexpr std::uint64_t kUploadLimit = std::uint64_t{512} << 20;  // uploaded files, framing included

    explicit RequestBody(Poco::Net::HTTPServerRequest& request) : request_(request) {}

    // The whole body as text, read on first use. Throws PayloadTooLarge past kTextLimit.
    const std::string& text();
    // Copies the whole body to `out`; the number of bytes. Throws PayloadTooLarge past kUploadLimit.
    std::uint64_t copyTo(std::ostream& out);
    // Reads what is left and drops it, so that the reply reaches a client still sending.
    void discard();
    // Nothing more will be read: after a refusal for size.
    void abandon() { state_ = State::Done; }
    // False once the body was read or abandoned, and when it has no end but the connection's.
    bool framedAndUnread() const;

private:
    enum class State { Unread, Done };

    // Streams up to `limit` bytes to `sink` (null: dropped); throws PayloadTooLarge past it.
    std::uint64_t read(std::ostream* sink, std::uint64_t limit);

    Poco::Net::HTTPServerRequest& request_;
    State state_ = State::Unread;
    std::optional<std::string> text_;
};

}  // namespace quorbal::Engine::Test
