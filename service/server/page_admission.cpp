// The Server's side of the Host, Origin and Content-Type rules: where the rules meet the request,
// the settings and the log.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "local_reply.h"
#include "log_text.h"
#include "page_guard.h"
#include "platform.h"
#include "server.h"
#include "ui_refusal.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::Net::HTTPResponse;

// A browser at the page's address gets a page that says why (`title`, `forPeople`); API clients keep
// their empty reply.
void refuse(RefusalLog& refusals, const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
            HTTPResponse::HTTPStatus status, const std::string& reason, const std::string& title = {},
            const std::string& forPeople = {}) {
    // The address is passed to the refusal log on its own as well as inside the message text.
    const std::string peer = request.clientAddress().host().toString();
    // Method, address and reason can all hold text the client sent, so each is escaped before it
    // reaches the log; the address and reason are also cut.
    refusals.warn(peer, "Refused " + Utils::logText(request.getMethod()) + " " + Utils::logTextCut(request.getURI()) +
                            " from " + peer + ": " + Utils::logTextCut(reason) + ";");
    // Both conditions must hold for a page. A caller that passes no title, as refuseUnlessJson
    // does, gets the empty reply even at a page address.
    if (!title.empty() && isPageAddress(request.getURI()))
        sendRefusalPage(response, status, title, forPeople);
    else
        sendEmptyStatus(response, status);
}

// Used for log text: {"a", "b"} gives "a, b", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const auto& value : values) text += (text.empty() ? "" : ", ") + value;
    return text;
}

}  // namespace

// The port is read at once, but names, addresses and settings are handed over as functions, so
// they are looked up when a check asks for them. Two of them capture this server, so the identity
// must not outlive it; admitPage keeps it as a local.
StationIdentity Server::stationIdentity() {
    StationIdentity identity;
    identity.port = boundPort();
    identity.hostNames = [] { return Platform::ownHostNames(); };
    identity.addresses = [] { return Platform::ownAddresses(); };
    identity.allowedHostNames = [this] { return settingList(kAllowedHostNamesKey); };
    identity.allowedOrigins = [this] { return settingList(kAllowedOriginsKey); };
    return identity;
}

// Checks the host first and the origin second. False means the refusal has been sent and the
// caller must not reply again. On true, request.page holds the verdict that dispatch reads later.
bool Server::admitPage(LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const Poco::Net::HTTPServerRequest& http = request.http;
    const StationIdentity identity = stationIdentity();
    // Every Host header is collected, not just the first, so that the check can see a repeated
    // one.
    const std::vector<std::string> hosts = headerValues(http, "Host");
    switch (checkRequestHost(http.getURI(), hosts, http.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1, identity)) {
        case HostVerdict::Missing:
            refuse(front_door_->refusals(), http, response, HTTPResponse::HTTP_BAD_REQUEST, "no single Host header",
                   "Bad request", "The browser named no single host for this station.");
            return false;
        case HostVerdict::Refused:
            // A request line can carry a whole URL. The host named there is then the one reported,
            // and the Host headers are used only when the target names none.
            refuse(front_door_->refusals(), http, response, HTTPResponse::HTTP_FORBIDDEN,
                   "Host " + absoluteFormAuthority(http.getURI()).value_or(joined(hosts)) +
                       " is no address or allowed name of this station",
                   "Address not allowed",
                   "This station answers at its own IP addresses and at the names listed under "
                   "\"Names this station answers to\" (allowed_host_names). Open the page at the station's IP "
                   "address, or add the name there from the station's own PC.");
            return false;
        case HostVerdict::Allowed:
            break;
    }
    const std::vector<std::string> origins = headerValues(http, "Origin");
    const std::vector<std::string> sites = headerValues(http, "Sec-Fetch-Site");
    // Keeps a header that was not sent (nullopt) apart from one sent empty.
    const std::optional<std::string> site = sites.empty() ? std::nullopt : std::optional<std::string>(sites.front());
    request.page = checkOrigin(origins, site, identity);
    if (request.page == OriginVerdict::Refused) {
        refuse(front_door_->refusals(), http, response, HTTPResponse::HTTP_FORBIDDEN,
               origins.empty() ? "sent by a page of another site (Sec-Fetch-Site " + site.value_or("") + ")"
                               : "Origin " + joined(origins) + " is not allowed",
               "Sent from another site", "The station's page opens from its own address only, not from a link or "
               "a form on another site's page. Type the station's address in the address bar.");
        return false;
    }
    // Stays empty for the other verdicts. Listed has to imply at least one Origin header, since
    // front() on an empty list is undefined.
    if (request.page == OriginVerdict::Listed) request.origin = origins.front();
    return true;
}

// True means the reply is complete; false means dispatch must go on to the route, whose reply then
// carries the CORS headers.
bool Server::answerListedOrigin(const LocalRequest& request, RouteGroup group, Poco::Net::HTTPServerResponse& response) {
    // Settings, statistics, the monitoring catalogue and the page stay with this PC and the admin hosts.
    if (group != RouteGroup::Camera && group != RouteGroup::Download) {
        refuse(front_door_->refusals(), request.http, response, HTTPResponse::HTTP_FORBIDDEN,
               "Origin " + request.origin + " may use the camera routes only", "Camera routes only",
               "A point-of-sale page may use the camera, not the station's page.");
        return true;
    }
    // A browser sends this preflight by itself before the real request, so it is answered here and
    // reaches no route handler.
    if (request.method == "OPTIONS") {
        sendPreflight(response, request.origin);
        return true;
    }
    // Has to happen before the handler sends its reply, because headers cannot be added
    // afterwards.
    addCorsHeaders(response, request.origin);
    return false;
}

// The sense is the reverse of admitPage: true means refused and already answered, so the caller
// must stop.
bool Server::refuseUnlessJson(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    const std::vector<std::string> types = headerValues(request, "Content-Type");
    if (isJsonContentType(types)) return false;
    refuse(front_door_->refusals(), request, response, HTTPResponse::HTTP_UNSUPPORTED_MEDIA_TYPE,
           "the body must be declared application/json, not " + (types.empty() ? "undeclared" : joined(types)));
    return true;
}

}  // namespace quorbal::Engine::Test
