/*
 * Judges a request by its Host, target, Origin and Sec-Fetch-Site values, and checks that a body
 * is declared as JSON. Host and Origin text is first parsed strictly into an Authority or an
 * Origin, lower-cased and with its port range checked; text that does not parse is refused. The
 * verdict functions then compare the parsed form with the port and look-ups of StationIdentity,
 * ordering their tests so that a look-up runs only when the earlier ones have not settled the
 * answer. Nothing is kept between calls.
 */
#include "request_origin_policy.h"

#include <algorithm>
#include <cctype>

#include <Poco/Net/IPAddress.h>

#include "admin_access.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::Net::IPAddress;

// std::tolower is undefined for negative values other than EOF, so each byte goes in as unsigned
// char.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Four decimal parts of 0..255: the only IPv4 form a browser puts in a Host header. Shorter or hex
// forms are left to the name rules, which refuse them.
bool isDottedQuad(const std::string& text) {
    int parts = 0;
    std::size_t begin = 0;
    // The bound is inclusive so that a trailing dot yields one more, empty part: "1.2.3.4." has
    // size 8, begin reaches 8 and allDigits refuses the part.
    while (begin <= text.size()) {
        std::size_t end = text.find('.', begin);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(begin, end - begin);
        if (!allDigits(part) || part.size() > 3 || std::stoi(part) > 255) return false;
        ++parts;
        begin = end + 1;
    }
    return parts == 4;
}

// A DNS name: letters, digits, hyphens, underscores and dots between non-empty labels.
bool isHostName(const std::string& text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.find("..") != std::string::npos)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

struct Authority {
    std::string host;  // lower case; a name without its trailing dot; an IPv6 literal without brackets
    std::optional<IPAddress> address;  // set for an IP literal
    std::optional<std::uint16_t> port;
};

// host[:port] as in a Host header or an origin; nullopt when malformed.
std::optional<Authority> parseAuthority(const std::string& text) {
    Authority authority;
    std::string portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        authority.host = lowered(text.substr(1, close - 1));
        IPAddress address;
        // No zone: a zone names an interface of the client, not this station.
        if (authority.host.find('%') != std::string::npos || !IPAddress::tryParse(authority.host, address) ||
            address.family() != IPAddress::IPv6)
            return std::nullopt;
        authority.address = address;
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos) {
            if (text.find(':', colon + 1) != std::string::npos) return std::nullopt;  // IPv6 needs brackets
            hasPort = true;
            portText = text.substr(colon + 1);
        }
        authority.host = lowered(text.substr(0, colon));
        if (isDottedQuad(authority.host)) {
            authority.address = IPAddress(authority.host);
        } else {
            // One trailing dot is dropped so that "shop.example." and "shop.example" compare
            // equal; contains() does the same to the entries.
            if (!authority.host.empty() && authority.host.back() == '.') authority.host.pop_back();
            if (!isHostName(authority.host)) return std::nullopt;
        }
    }
    // "host:" names the default port.
    if (hasPort && !portText.empty()) {
        // At most five digits keeps std::stoi within int: 99999 still converts and is then refused
        // by the range test, as is 0.
        if (!allDigits(portText) || portText.size() > 5) return std::nullopt;
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) return std::nullopt;
        authority.port = static_cast<std::uint16_t>(port);
    }
    return authority;
}

// `name` must already be in the form parseAuthority gives, lower case without a trailing dot,
// since only the entries are normalized here.
bool contains(const std::vector<std::string>& entries, const std::string& name) {
    return std::any_of(entries.begin(), entries.end(), [&name](const std::string& entry) {
        std::string normal = lowered(entry);
        if (!normal.empty() && normal.back() == '.') normal.pop_back();
        return normal == name;
    });
}

// localhost, this machine's names, the allowed names.
bool isStationName(const std::string& name, const StationIdentity& station) {
    // Evaluated left to right: "localhost" needs no look-up, and the allowed names are fetched
    // only if the machine's own do not match.
    return name == "localhost" || contains(station.hostNames(), name) || contains(station.allowedHostNames(), name);
}

struct Origin {
    std::string scheme;
    Authority authority;
    // The port in force: the written one, or else 80 for http and 443 for https; authority.port
    // stays empty when none was written.
    std::uint16_t port;
};

std::optional<Origin> parseOrigin(const std::string& text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string::npos) return std::nullopt;
    Origin origin;
    origin.scheme = lowered(text.substr(0, separator));
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    std::string rest = text.substr(separator + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#@") != std::string::npos) return std::nullopt;
    auto authority = parseAuthority(rest);
    if (!authority) return std::nullopt;
    origin.port = authority->port.value_or(origin.scheme == "http" ? 80 : 443);
    origin.authority = std::move(*authority);
    return origin;
}

}  // namespace

HostVerdict checkHost(const std::vector<std::string>& hosts, bool http11, const StationIdentity& station) {
    if (hosts.size() > 1) return HostVerdict::Missing;
    const std::string host = hosts.empty() ? std::string() : trimmed(hosts.front());
    // HTTP/1.0 may leave Host out, so an absent or blank one is let through there.
    if (host.empty()) return http11 ? HostVerdict::Missing : HostVerdict::Allowed;
    const auto authority = parseAuthority(host);
    if (!authority) return HostVerdict::Refused;
    if (authority->address) return HostVerdict::Allowed;
    // A name also names the port a browser took it with: another port is another origin.
    if (authority->port.value_or(80) != station.port) return HostVerdict::Refused;
    return isStationName(authority->host, station) ? HostVerdict::Allowed : HostVerdict::Refused;
}

std::optional<std::string> absoluteFormAuthority(const std::string& target) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string::npos || scheme > target.find_first_of("/?#")) return std::nullopt;
    const std::size_t begin = scheme + 3;
    const std::size_t end = target.find_first_of("/?#", begin);
    return target.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

HostVerdict checkRequestHost(const std::string& target, const std::vector<std::string>& hosts, bool http11,
                             const StationIdentity& station) {
    const std::optional<std::string> authority = absoluteFormAuthority(target);
    if (!authority) return checkHost(hosts, http11, station);
    // checkHost will see the authority in place of the header, so the header's own rules are
    // applied here.
    if (hosts.size() > 1 || (http11 && (hosts.empty() || trimmed(hosts.front()).empty()))) return HostVerdict::Missing;
    // An empty authority names nothing this station answers to; user information fails the parse.
    if (trimmed(*authority).empty()) return HostVerdict::Refused;
    return checkHost({*authority}, http11, station);
}

OriginVerdict checkOrigin(const std::vector<std::string>& origins, const std::optional<std::string>& fetchSite,
                          const StationIdentity& station) {
    if (origins.size() > 1) return OriginVerdict::Refused;
    if (origins.empty()) {
        // A page of another origin that sends no Origin: navigations, images, forms sent by GET.
        const std::string site = fetchSite ? lowered(trimmed(*fetchSite)) : std::string();
        return site == "cross-site" || site == "same-site" ? OriginVerdict::Refused : OriginVerdict::None;
    }
    const std::string text = trimmed(origins.front());
    const auto origin = parseOrigin(text);
    if (!origin) return OriginVerdict::Refused;  // "null" among others: sandboxed frames, files, redirects
    const Authority& authority = origin->authority;
    // An https origin is never Own, whatever its port; it can pass only through the allowed
    // origins.
    if (origin->scheme == "http" && origin->port == station.port) {
        if (authority.address ? isLoopbackPeer(*authority.address) || isAdminPeer(*authority.address, station.addresses())
                              : isStationName(authority.host, station))
            return OriginVerdict::Own;
    }
    // Holds a value here, since parseOrigin accepted the same text; an entry that does not parse
    // normalizes to nullopt and so matches nothing.
    const std::optional<std::string> normal = normalizedOrigin(text);
    for (const auto& entry : station.allowedOrigins()) {
        if (normalizedOrigin(entry) == normal) return OriginVerdict::Listed;
    }
    return OriginVerdict::Refused;
}

bool isJsonContentType(const std::vector<std::string>& contentTypes) {
    if (contentTypes.size() != 1) return false;
    const std::string& value = contentTypes.front();
    // Without a semicolon, find gives npos and substr keeps the whole value; "Application/JSON;
    // charset=utf-8" is cut to "Application/JSON" and matches once lowered.
    return lowered(trimmed(value.substr(0, value.find(';')))) == "application/json";
}

std::optional<std::string> normalizedOrigin(const std::string& text) {
    const auto origin = parseOrigin(trimmed(text));
    if (!origin) return std::nullopt;
    const Authority& authority = origin->authority;
    const bool v6 = authority.address && authority.address->family() == IPAddress::IPv6;
    // An IPv6 address is written anew from its parsed form, so that different spellings of one
    // address compare equal, and gets back the brackets parseAuthority took off.
    const std::string host = v6 ? "[" + authority.address->toString() + "]" : authority.host;
    return origin->scheme + "://" + host + ":" + std::to_string(origin->port);
}

}  // namespace quorbal::Engine::Test
