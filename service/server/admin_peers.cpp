// The Server's side of the admin rule: the allow-list setting and the refusal.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>

#include "admin_access.h"
#include "local_reply.h"
#include "log_text.h"
#include "server.h"

namespace quorbal::Engine::Test {

using Poco::Net::IPAddress;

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

bool Server::refusedAsNotAdmin(const Poco::Net::HTTPServerRequest& request, bool loopbackOnly) {
    const IPAddress peer = request.clientAddress().host();
    if (loopbackOnly ? isLoopbackPeer(peer) : isAdminRequest(request)) return false;
    front_door_->refusals().warn(peer.toString(), "Refused " + Utils::logText(request.getMethod()) + " " +
                                                      Utils::logTextCut(request.getURI()) + " from " + peer.toString() +
                                                      ": allowed from this PC" +
                                                      (loopbackOnly ? "" : " and the allowed admin hosts") + " only;");
    return true;
}

bool Server::refuseUnlessAdmin(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                               bool loopbackOnly) {
    if (!refusedAsNotAdmin(request, loopbackOnly)) return false;
    sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
    return true;
}

}  // namespace quorbal::Engine::Test
