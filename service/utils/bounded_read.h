#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>

#include <Poco/Timespan.h>

// Reading a peer's reply within a size bound and an overall deadline.
namespace quorbal::Utils {

// A reply body larger than its bound: the exchange is abandoned before the excess is read.
class ReplyTooLarge : public std::runtime_error {
public:
    explicit ReplyTooLarge(std::size_t limit);
};

// The end of one exchange, and the slice of it that the next socket operation may take.
class ExchangeDeadline {
public:
    ExchangeDeadline(std::chrono::milliseconds total, std::chrono::milliseconds perOperation);

    // The time the next operation may block: its own time-out, or less near the end. Throws
    // Poco::TimeoutException once the deadline has passed.
    Poco::Timespan slice() const;

private:
    std::chrono::milliseconds total_;
    std::chrono::steady_clock::time_point end_;
    std::chrono::milliseconds perOperation_;
};

// Receives a reply body piece by piece, in order.
using BodySink = std::function<void(const char* data, std::size_t size)>;

// Reads `in` to its end one socket read at a time, `beforeRead` setting the read's time-out from the
// deadline, and hands each piece to `sink`. ReplyTooLarge as soon as more than `maxBytes` arrived;
// a failed read throws its own exception. Returns the number of bytes read.
std::uint64_t readBounded(std::istream& in, std::size_t maxBytes, const ExchangeDeadline& deadline,
                          const std::function<void(Poco::Timespan)>& beforeRead,
                          const BodySink& sink);

}  // namespace quorbal::Utils
