#pragma once

#include <chrono>
#include <string>

// Messages to the service manager that started the agent (systemd's notify protocol). Outside a service
// manager NOTIFY_SOCKET is unset and every call does nothing; Windows has no such manager.
namespace quorbal::Platform {

// Sends one state text, such as "READY=1"; false when there is no manager or the message did not go.
bool notifyServiceManager(const std::string& state);

// How often to send "WATCHDOG=1": a third of WATCHDOG_USEC. The manager asks for one every half period
// at least, and a ping a little late still comes within that; zero when it wants none (unset, or meant
// for another process through WATCHDOG_PID).
std::chrono::milliseconds watchdogInterval();

}  // namespace quorbal::Platform
