#include "service_notify.h"

// Windows starts the agent as a desktop program of the user: no service manager listens for its
// state or expects watchdog pings.
namespace quorbal::Platform {

bool notifyServiceManager(const std::string& /*state*/) {
    return false;
}

std::chrono::milliseconds watchdogInterval() {
    return {};
}

}  // namespace quorbal::Platform
