#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Rules that keep web pages from driving the local API: a page's request names the host it thinks it
// talks to (Host) and the page it comes from (Origin, Sec-Fetch-Site); a point-of-sale client sends an
// address for Host and neither of the others.
namespace quorbal::Engine::Test {

// The settings: DNS names this station may be called by, and the origins of browser-based
// point-of-sale apps; separated like the admin hosts.
constexpr const char* kAllowedHostNamesKey = "allowed_host_names";
constexpr const char* kAllowedOriginsKey = "allowed_origins";

// What the rules ask of this machine and its settings; each is called only when a request needs it,
// so a plain point-of-sale request costs no look-up.
struct StationIdentity {
    std::uint16_t port = 0;  // the port the API listens on
    std::function<std::vector<std::string>()> hostNames;         // this machine's own names
    std::function<std::vector<std::string>()> addresses;         // this machine's own addresses
    std::function<std::vector<std::string>()> allowedHostNames;  // the setting's entries
    std::function<std::vector<std::string>()> allowedOrigins;    // the setting's entries
};

enum class HostVerdict {
    Allowed,
    Missing,  // 400: HTTP/1.1 needs a Host, and exactly one
    Refused,  // 403: a name this station does not answer to
};

// `hosts`: every Host header value of the request. An IP literal is allowed whatever its port (clients
// on the shop's network call the station by its address); a name must be localhost, this machine's
// own name or an allowed one, with the API's port.
HostVerdict checkHost(const std::vector<std::string>& hosts, bool http11, const StationIdentity& station);

// The same for a whole request: an absolute-form target ("http://name:port/path") names the host in
// its authority, which is then checked in place of the Host header (HTTP/1.1 still needs one).
HostVerdict checkRequestHost(const std::string& target, const std::vector<std::string>& hosts, bool http11,
                             const StationIdentity& station);

// The authority of an absolute-form target as sent; nullopt for any other form.
std::optional<std::string> absoluteFormAuthority(const std::string& target);

enum class OriginVerdict {
    None,     // no page involved: a point-of-sale client, a typed address, the page at /ui/ navigating
    Own,      // a page the agent serves itself
    Listed,   // an origin of the allowed_origins setting
    Refused,  // any other page
};

// `origins`: every Origin header value; `fetchSite`: the Sec-Fetch-Site value, when sent.
OriginVerdict checkOrigin(const std::vector<std::string>& origins, const std::optional<std::string>& fetchSite,
                          const StationIdentity& station);

// True when there is exactly one Content-Type and its media type is application/json (parameters
// such as a charset allowed).
bool isJsonContentType(const std::vector<std::string>& contentTypes);

// An origin as compared: scheme and host in lower case, the port written out, no trailing slash;
// nullopt when the text is no http(s) origin.
std::optional<std::string> normalizedOrigin(const std::string& text);

}  // namespace quorbal::Engine::Test
