/*
 * Talks to a service manager over a Unix datagram socket, with the environment as its only
 * configuration: the socket's name for a state text, the watchdog's period and process id for the
 * ping interval. Both public functions read the variables afresh at each call and share no state.
 * A missing socket name or period yields false or zero, not an error.
 */
#include "service_notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorbal::Platform {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Whole decimal digits only.
bool parseUnsigned(const std::string& text, unsigned long long& value) {
    // Without the digit check strtoull would take blanks and a sign, and turn "-1" into the
    // largest value.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool notifyServiceManager(const std::string& state) {
    const std::string path = variable("NOTIFY_SOCKET");
    // A path, or an abstract socket name written with a leading '@'.
    if (path.empty() || (path[0] != '/' && path[0] != '@')) return false;
    sockaddr_un address{};
    // A name that fills sun_path is refused too, so a path keeps its terminating zero.
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') address.sun_path[0] = '\0';
    // Counts only the name's own bytes: in an abstract name trailing zeros would be significant.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    const int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    const ssize_t sent = sendto(descriptor, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
    close(descriptor);
    return sent == static_cast<ssize_t>(state.size());
}

std::chrono::milliseconds watchdogInterval() {
    unsigned long long microseconds = 0;
    if (!parseUnsigned(variable("WATCHDOG_USEC"), microseconds) || microseconds == 0) return {};
    unsigned long long pid = 0;
    // A missing or unreadable process id does not turn the pings off.
    if (parseUnsigned(variable("WATCHDOG_PID"), pid) && pid != static_cast<unsigned long long>(getpid())) return {};
    // At least a millisecond, so that a tiny setting still pings instead of disabling the pings.
    const auto third = std::chrono::milliseconds(microseconds / 3000);
    // 30000000 gives 10000 ms; 2000 divides to 0 and becomes 1 ms.
    return third.count() > 0 ? third : std::chrono::milliseconds(1);
}

}  // namespace quorbal::Platform
