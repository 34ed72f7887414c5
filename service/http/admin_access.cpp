#include "admin_access.h"

#include <Poco/Net/IPAddress.h>

namespace quorbal::Engine::Test {
namespace {

using Poco::Net::IPAddress;

// An IPv4 peer seen through an IPv6 socket compares as the IPv4 address it is.
IPAddress unmapped(const IPAddress& address) {
    if (address.family() != IPAddress::IPv6 || !address.isIPv4Mapped()) return address;
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    return IPAddress(bytes + 12, 4);
}

}  // namespace

bool isLoopbackPeer(const IPAddress& peer) {
    return unmapped(peer).isLoopback();
}

bool isAdminPeer(const IPAddress& peer, const std::vector<std::string>& allowedHosts) {
    const IPAddress address = unmapped(peer);
    if (address.isLoopback()) return true;
    for (const auto& host : allowedHosts) {
        IPAddress allowed;
        if (IPAddress::tryParse(host, allowed) && unmapped(allowed) == address) return true;
    }
    return false;
}

std::vector<std::string> splitHostList(const std::string& text) {
    std::vector<std::string> hosts;
    std::string current;
    for (const char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) hosts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) hosts.push_back(std::move(current));
    return hosts;
}

}  // namespace quorbal::Engine::Test
