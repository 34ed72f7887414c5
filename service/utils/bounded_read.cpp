#include "bounded_read.h"

#include <algorithm>
#include <istream>
#include <string>

#include <Poco/Exception.h>

namespace quorbal::Utils {

ReplyTooLarge::ReplyTooLarge(std::size_t limit)
    : std::runtime_error("the reply body is larger than " + std::to_string(limit) + " bytes") {}

ExchangeDeadline::ExchangeDeadline(std::chrono::milliseconds total, std::chrono::milliseconds perOperation)
    : total_(total), end_(std::chrono::steady_clock::now() + total), perOperation_(perOperation) {}

Poco::Timespan ExchangeDeadline::slice() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        throw Poco::TimeoutException("the exchange took longer than " + std::to_string(total_.count()) + " ms");
    }
    const auto operation = std::chrono::duration_cast<std::chrono::microseconds>(perOperation_);
    // Windows takes socket time-outs in whole milliseconds and drops the rest: rounded up, the last
    // slice does not end before the deadline, so a read cut by it reports the deadline.
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min(left, operation));
    return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(slice).count());
}

std::uint64_t readBounded(std::istream& in, std::size_t maxBytes, const ExchangeDeadline& deadline,
                          const std::function<void(Poco::Timespan)>& beforeRead,
                          const BodySink& sink) {
    // Without this a failed socket read would look like the end of the body.
    in.exceptions(std::ios::badbit);
    char buffer[8192];
    std::uint64_t total = 0;
    for (;;) {
        beforeRead(deadline.slice());
        // peek() waits for one read from the peer; readsome() then takes only what that read brought,
        // so a peer that trickles meets the deadline between reads rather than after 8 KiB.
        try {
            if (in.peek() == std::char_traits<char>::eof()) break;
        } catch (const Poco::TimeoutException&) {
            deadline.slice();  // a read cut short by the deadline says so
            throw;
        }
        const std::streamsize count = in.readsome(buffer, sizeof(buffer));
        if (count <= 0) continue;
        total += static_cast<std::uint64_t>(count);
        if (total > maxBytes) throw ReplyTooLarge(maxBytes);
        sink(buffer, static_cast<std::size_t>(count));
    }
    return total;
}

}  // namespace quorbal::Utils
