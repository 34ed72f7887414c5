#include "service_pace.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <regex>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>

namespace quorbal::Engine::Sync {
namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
// A delay beyond this is an hour anyway: it keeps the arithmetic far from overflowing.
constexpr std::int64_t kLongestDelaySeconds = 365LL * 24 * 3600;

// Strips spaces and tabs at both ends; text made only of them becomes empty.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Saturates instead of overflowing: an interval may be any stored number.
std::int64_t times(std::int64_t value, std::int64_t factor) {
    return value > std::numeric_limits<std::int64_t>::max() / factor ? std::numeric_limits<std::int64_t>::max()
                                                                      : value * factor;
}

}  // namespace

// 408, 425 and 429 have to be tested before the 4xx range, which would class them as Refused.
// Everything outside 2xx and 4xx, such as 302 or 0, ends as Transient.
ReplyKind classifyStatus(int status) {
    if (status >= 200 && status < 300) return ReplyKind::Success;
    if (status == 408 || status == 425 || status == 429) return ReplyKind::Transient;
    if (status >= 400 && status < 500) return ReplyKind::Refused;
    return ReplyKind::Transient;
}

bool isTokenRefusal(int status) {
    return status == 401 || status == 403;
}

// A moment in the past is returned as it is; the caller compares it with its own now. Signed or
// fractional numbers such as "-1" or "1.5" are neither all digits nor a date, so they give an
// empty result.
std::optional<std::int64_t> retryAfterTicks(const std::string& value, std::int64_t nowTicks) {
    const std::string text = trimmed(value);
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        std::int64_t seconds = 0;
        for (const char digit : text) {
            seconds = seconds * 10 + (digit - '0');
            // Checked after each digit, so seconds never goes above 315,360,009 (ten times the
            // limit plus 9), however long the text is.
            if (seconds > kLongestDelaySeconds) return nowTicks + kLongestDelaySeconds * kTicksPerSecond;
        }
        return nowTicks + seconds * kTicksPerSecond;
    }
    // HTTP dates come in three forms; the first is the one to send, the others must still be read. The
    // parser takes nearly any text for a date: the shape is checked first.
    static const std::pair<std::regex, std::string> kForms[] = {
        {std::regex(R"(^[A-Za-z]{3}, \d{2} [A-Za-z]{3} \d{4} \d{2}:\d{2}:\d{2} GMT$)"),
         Poco::DateTimeFormat::HTTP_FORMAT},
        {std::regex(R"(^[A-Za-z]+, \d{2}-[A-Za-z]{3}-\d{2} \d{2}:\d{2}:\d{2} GMT$)"),
         Poco::DateTimeFormat::RFC850_FORMAT},
        {std::regex(R"(^[A-Za-z]{3} [A-Za-z]{3} [ \d]\d \d{2}:\d{2}:\d{2} \d{4}$)"),
         Poco::DateTimeFormat::ASCTIME_FORMAT},
    };
    // The shape and the parser must both accept the text, or the next form is tried. The third
    // form names no zone, so its time is read as UTC.
    for (const auto& [shape, format] : kForms) {
        Poco::DateTime when;
        int zone = 0;
        if (!std::regex_match(text, shape) || !Poco::DateTimeParser::tryParse(format, text, when, zone)) continue;
        when.makeUTC(zone);
        // Microseconds times ten gives 100-nanosecond ticks.
        return when.timestamp().epochMicroseconds() * 10;
    }
    return std::nullopt;
}

ServicePace::ServicePace(Clock clock, Random random) : clock_(std::move(clock)), random_(std::move(random)) {}

void ServicePace::noteReply(const std::string& source, int status, const std::optional<std::string>& retryAfter) {
    const ReplyKind kind = classifyStatus(status);
    std::lock_guard<std::mutex> lock(mutex_);
    if ((status == 429 || status == 503) && retryAfter) {
        const std::int64_t now = clock_();
        // "Retry-After: 0" gives exactly now, which is no hold: the reply then falls through and
        // counts as a transient failure.
        if (const auto until = retryAfterTicks(*retryAfter, now); until && *until > now) {
            const std::int64_t capped = std::min(*until, now + kLongestHoldMs * kTicksPerMs);
            // A new hold replaces the source's earlier one, even if it ends sooner. Returning here
            // leaves both pass flags alone, so the hold itself neither lengthens nor ends the
            // backoff.
            holds_[source] = Hold{capped, source + " answered " + std::to_string(status) + " with Retry-After: " +
                                              trimmed(*retryAfter)};
            spread_next_ = true;
            return;
        }
    }
    if (kind == ReplyKind::Transient) {
        pass_failed_ = true;
    } else {
        pass_answered_ = true;
    }
}

void ServicePace::noteNoReply() {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_failed_ = true;
}

void ServicePace::endPass() {
    std::lock_guard<std::mutex> lock(mutex_);
    // One answer outweighs any number of failures in the same pass. With neither flag set, as
    // after a pass that met only holds, the failure count stays as it was.
    if (pass_answered_) {
        failures_ = 0;
    } else if (pass_failed_) {
        failures_ = std::min(failures_ + 1, 62);
        spread_next_ = true;
    }
    pass_answered_ = false;
    pass_failed_ = false;
}

void ServicePace::spreadNextPass() {
    std::lock_guard<std::mutex> lock(mutex_);
    spread_next_ = true;
}

std::optional<ServicePace::Hold> ServicePace::hold(const std::string& source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = holds_.find(source);
    // Ended holds stay in the map and are told apart by time alone; one that ends exactly now is
    // over.
    if (found == holds_.end() || found->second.untilTicks <= clock_()) return std::nullopt;
    return found->second;
}

std::optional<ServicePace::Hold> ServicePace::currentHold() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_();
    std::optional<Hold> latest;
    for (const auto& [source, hold] : holds_) {
        if (hold.untilTicks > now && (!latest || hold.untilTicks > latest->untilTicks)) latest = hold;
    }
    return latest;
}

int ServicePace::consecutiveFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

std::int64_t ServicePace::backoffCapMs(std::int64_t intervalMs, int failures) {
    if (intervalMs <= 0) return 0;
    const std::int64_t ceiling = std::max(std::min(kLongestBackoffMs, times(intervalMs, kBackoffIntervals)),
                                          times(intervalMs, kLeastBackoffIntervals));
    std::int64_t cap = intervalMs;
    for (int i = 0; i < failures && cap < ceiling; ++i) cap = std::min(ceiling, times(cap, 2));
    return cap;
}

std::int64_t ServicePace::nextWaitMs(std::int64_t intervalMs) {
    if (intervalMs <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = clock_();
    // Only the hold of "monitoring" delays the pass. The spread flag isn't used up here, so it
    // still applies to the first wait after the hold.
    const auto monitoring = holds_.find("monitoring");
    if (monitoring != holds_.end() && monitoring->second.untilTicks > now) {
        // Woken each interval rather than once at its end: the clock may be moved under a waiting worker.
        const std::int64_t remaining = (monitoring->second.untilTicks - now + kTicksPerMs - 1) / kTicksPerMs;
        return std::min(intervalMs, remaining);
    }
    const auto draw = [this](std::int64_t upTo) {
        // The clamp and the min keep the draw within 0 to upTo, even if the random source returns
        // 1.0 or more.
        const double chance = std::clamp(random_(), 0.0, 1.0);
        return std::min(upTo, static_cast<std::int64_t>(std::floor(chance * static_cast<double>(upTo))));
    };
    if (failures_ > 0) return draw(backoffCapMs(intervalMs, failures_));
    // Used up by one call, so calling nextWaitMs twice for the same pass loses the spread. The
    // bound of intervalMs - 1 keeps this wait shorter than a normal one.
    if (spread_next_) {
        spread_next_ = false;
        return std::min(intervalMs - 1, draw(intervalMs));
    }
    return intervalMs;
}

}  // namespace quorbal::Engine::Sync
