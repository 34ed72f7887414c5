#pragma once

#include <string>
#include <vector>

namespace Poco::Net {
class IPAddress;
}

// Who may use the routes that change or reveal the agent's set-up: this PC, and the remote hosts an
// operator named in the configuration (from this PC).
namespace quorbal::Engine::Test {

// The setting: the remote admin hosts' addresses, separated by commas, semicolons or blanks.
constexpr const char* kAdminAllowedHostsKey = "admin_allowed_hosts";

// 127.0.0.0/8 or ::1, also when carried as an IPv4-mapped IPv6 address.
bool isLoopbackPeer(const Poco::Net::IPAddress& peer);

// Loopback, or one of `allowedHosts` (IPv4 or IPv6 addresses as text; an entry that is no address
// never matches).
bool isAdminPeer(const Poco::Net::IPAddress& peer, const std::vector<std::string>& allowedHosts);

// The entries of the setting's text, empty ones dropped.
std::vector<std::string> splitHostList(const std::string& text);

}  // namespace quorbal::Engine::Test
