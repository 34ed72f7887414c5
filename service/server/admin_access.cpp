/*
 * Decides from the address of the connection's peer whether a request may use a restricted route.
 * Route handlers call refuseUnlessAdmin before doing any work; it either lets the request pass or
 * logs and sends the 403 itself. The list of remote hosts is read from config_ under store_mutex_
 * at each check that needs it, with no copy kept between requests.
 */
#include "admin_access.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <spdlog/spdlog.h>

#include "local_reply.h"
#include "log_holder.h"
#include "server.h"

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
    // Tested before the list, so an empty or mistyped setting cannot shut out the local PC.
    if (address.isLoopback()) return true;
    for (const auto& host : allowedHosts) {
        IPAddress allowed;
        // Both sides are unmapped, so an entry may be written in either form. Host names are not
        // looked up; they fail to parse and are skipped.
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
            // A moved-from string has an unspecified value, so it is emptied explicitly before the
            // next entry.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) hosts.push_back(std::move(current));
    return hosts;
}

// Takes store_mutex_, which is not recursive, so callers must not hold it. A missing or non-text
// setting gives an empty list.
std::vector<std::string> Server::settingList(const char* key) {
    std::lock_guard<std::mutex> lock(store_mutex_);
    const auto found = config_.find(key);
    if (found == config_.end() || !found->second.isString()) return {};
    return splitHostList(found->second.extract<std::string>());
}

std::vector<std::string> Server::adminAllowedHosts() {
    return settingList(kAdminAllowedHostsKey);
}

bool Server::isAdminRequest(const Poco::Net::HTTPServerRequest& request) {
    return isAdminPeer(request.clientAddress().host(), adminAllowedHosts());
}

// True means the reply has been sent and the caller must stop. With loopbackOnly the configured
// hosts are not consulted at all.
bool Server::refuseUnlessAdmin(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                               bool loopbackOnly) {
    const IPAddress peer = request.clientAddress().host();
    if (loopbackOnly ? isLoopbackPeer(peer) : isAdminRequest(request)) return false;
    LogHolder::instance().logger()->warn("Refused {} {} from {}: allowed from this PC{} only;", request.getMethod(),
                                         request.getURI(), peer.toString(),
                                         loopbackOnly ? "" : " and the allowed admin hosts");
    sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
    return true;
}

}  // namespace quorbal::Engine::Test
