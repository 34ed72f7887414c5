/*
 * Tables of requests, each with the verdict the policy must give, run against one made-up station.
 * The Host checks decide whether a request was addressed to this station, the Origin checks
 * whether the page behind it may call, and the last two tests cover the Content-Type and the
 * normal form in which origins are compared. The station's names, addresses and lists are supplied
 * as functions, so a test can also prove that a simple request is decided without calling them.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request_origin_policy.h"

namespace quorbal::Engine::Test {
namespace {

// A station called "till-3" at 192.168.1.10 and fd00::10, allowed to be called "kasse.shop.example",
// serving the app of https://pos.shop.example.
StationIdentity station() {
    // The allowed name and the first allowed origin are written with capitals, a trailing dot and
    // a trailing slash. The rows below use other spellings of them, so they pass only if both
    // sides are normalized.
    StationIdentity identity;
    identity.port = 5555;
    identity.hostNames = [] { return std::vector<std::string>{"till-3"}; };
    identity.addresses = [] { return std::vector<std::string>{"127.0.0.1", "192.168.1.10", "fd00::10", "::1"}; };
    identity.allowedHostNames = [] { return std::vector<std::string>{"Kasse.Shop.Example."}; };
    identity.allowedOrigins = [] { return std::vector<std::string>{"https://POS.shop.example/", "http://127.0.0.1:8000"}; };
    return identity;
}

TEST(RequestOriginPolicy, HostNamesAnAddressOrAStationName) {
    // The hosts hold one entry for each Host header received, so an empty list means there was
    // none and two entries mean it was sent twice.
    struct Row {
        const char* name;
        std::vector<std::string> hosts;
        bool http11;
        HostVerdict verdict;
    };
    const std::vector<Row> rows = {
        {"loopback with the port", {"127.0.0.1:5555"}, true, HostVerdict::Allowed},
        {"loopback without a port", {"127.0.0.1"}, true, HostVerdict::Allowed},
        {"a LAN address, other port ignored", {"192.168.7.99:80"}, true, HostVerdict::Allowed},
        {"IPv6 loopback in brackets", {"[::1]:5555"}, true, HostVerdict::Allowed},
        {"IPv6 upper case, no port", {"[FD00::10]"}, true, HostVerdict::Allowed},
        {"IPv6 without brackets", {"::1"}, true, HostVerdict::Refused},
        {"IPv6 with a zone", {"[fe80::1%eth0]:5555"}, true, HostVerdict::Refused},
        {"unclosed bracket", {"[::1:5555"}, true, HostVerdict::Refused},
        {"localhost", {"localhost:5555"}, true, HostVerdict::Allowed},
        {"LOCALHOST with trailing dot", {"LOCALHOST.:5555"}, true, HostVerdict::Allowed},
        {"localhost on another port", {"localhost:8080"}, true, HostVerdict::Refused},
        {"localhost without a port is port 80", {"localhost"}, true, HostVerdict::Refused},
        {"own host name", {"Till-3:5555"}, true, HostVerdict::Allowed},
        {"allowed name, case and dot differ", {"kasse.shop.example.:5555"}, true, HostVerdict::Allowed},
        {"allowed name, port mismatch", {"kasse.shop.example:5556"}, true, HostVerdict::Refused},
        {"rebinding name", {"attacker.example:5555"}, true, HostVerdict::Refused},
        {"subdomain of localhost", {"evil.localhost:5555"}, true, HostVerdict::Refused},
        {"short IPv4 form is no literal", {"127.1:5555"}, true, HostVerdict::Refused},
        {"IPv4 with a trailing dot", {"127.0.0.1.:5555"}, true, HostVerdict::Refused},
        {"octet out of range", {"127.0.0.256:5555"}, true, HostVerdict::Refused},
        {"port out of range", {"localhost:65536"}, true, HostVerdict::Refused},
        {"port not a number", {"localhost:55a5"}, true, HostVerdict::Refused},
        {"user info", {"user@localhost:5555"}, true, HostVerdict::Refused},
        {"missing on HTTP/1.1", {}, true, HostVerdict::Missing},
        {"empty on HTTP/1.1", {"  "}, true, HostVerdict::Missing},
        {"missing on HTTP/1.0", {}, false, HostVerdict::Allowed},
        {"two Host headers", {"127.0.0.1", "127.0.0.1"}, true, HostVerdict::Missing},
    };
    const StationIdentity identity = station();
    for (const auto& row : rows) EXPECT_EQ(checkHost(row.hosts, row.http11, identity), row.verdict) << "case: " << row.name;
}

// When the target carries a full URL, its authority is judged and the value of the Host header is
// not, in both directions: a good Host does not rescue a foreign target, and a foreign Host does
// not spoil a good one. HTTP/1.1 must still send the header, so the row without it is Missing
// although its target is an address.
TEST(RequestOriginPolicy, AnAbsoluteFormTargetNamesTheHostInPlaceOfTheHostHeader) {
    struct Row {
        const char* name;
        std::string target;
        std::vector<std::string> hosts;
        bool http11;
        HostVerdict verdict;
    };
    // A target counts as absolute only if it begins with a scheme; the "://" inside a query leaves
    // the decision to the Host header. An absolute target with an empty authority is refused and
    // does not fall back to that header.
    const std::vector<Row> rows = {
        {"origin form: the Host header decides", "/api/agent/status", {"127.0.0.1"}, true, HostVerdict::Allowed},
        {"a rebinding name behind an address Host", "http://attacker.example:5555/api/agent/status", {"127.0.0.1"},
         true, HostVerdict::Refused},
        {"an address behind a rebinding Host", "http://127.0.0.1:5555/api/agent/status", {"attacker.example:5555"},
         true, HostVerdict::Allowed},
        {"a station name", "http://till-3:5555/ui/", {"127.0.0.1"}, true, HostVerdict::Allowed},
        {"HTTP/1.0 without Host naming a name", "http://attacker.example:5555/api/agent/status", {}, false,
         HostVerdict::Refused},
        {"HTTP/1.0 without Host naming an address", "http://192.168.1.10/api/agent/status", {}, false,
         HostVerdict::Allowed},
        {"HTTP/1.0 without Host, origin form", "/api/agent/status", {}, false, HostVerdict::Allowed},
        {"HTTP/1.1 still needs its Host", "http://127.0.0.1:5555/api/agent/status", {}, true, HostVerdict::Missing},
        {"an empty authority", "http:///api/agent/status", {"127.0.0.1"}, true, HostVerdict::Refused},
        {"user information", "http://me@127.0.0.1:5555/", {"127.0.0.1"}, true, HostVerdict::Refused},
        {"a query that holds ://", "/api/agent/status?next=http://attacker.example", {"127.0.0.1"}, true,
         HostVerdict::Allowed},
    };
    const StationIdentity identity = station();
    for (const auto& row : rows)
        EXPECT_EQ(checkRequestHost(row.target, row.hosts, row.http11, identity), row.verdict) << "case: " << row.name;
}

// Without an Origin header the fetch site decides: absent, "none" and "same-origin" give None,
// while "same-site" and "cross-site" are refused in any letter case. With an Origin header the
// origin itself decides, which is why a listed page passes although its fetch site says
// "cross-site".
TEST(RequestOriginPolicy, OriginIsTheAgentsOwnOrListed) {
    struct Row {
        const char* name;
        std::vector<std::string> origins;
        std::optional<std::string> fetchSite;
        OriginVerdict verdict;
    };
    const std::vector<Row> rows = {
        {"none: a point-of-sale client", {}, std::nullopt, OriginVerdict::None},
        {"none, typed by the user", {}, "none", OriginVerdict::None},
        {"none, same origin", {}, "same-origin", OriginVerdict::None},
        {"none, cross-site navigation", {}, "cross-site", OriginVerdict::Refused},
        {"none, another port of this host", {}, "Same-Site", OriginVerdict::Refused},
        {"the page at /ui/", {"http://127.0.0.1:5555"}, std::nullopt, OriginVerdict::Own},
        {"elsewhere in 127/8", {"http://127.8.9.1:5555"}, std::nullopt, OriginVerdict::Own},
        {"IPv6 loopback", {"http://[::1]:5555"}, std::nullopt, OriginVerdict::Own},
        {"localhost, upper case", {"HTTP://LocalHost:5555"}, std::nullopt, OriginVerdict::Own},
        {"own name", {"http://till-3:5555"}, std::nullopt, OriginVerdict::Own},
        {"own address (an admin host's browser)", {"http://192.168.1.10:5555"}, std::nullopt, OriginVerdict::Own},
        {"own IPv6 address, other spelling", {"http://[FD00:0::10]:5555"}, std::nullopt, OriginVerdict::Own},
        {"allowed name", {"http://kasse.shop.example:5555"}, std::nullopt, OriginVerdict::Own},
        {"another machine on 5555", {"http://192.168.1.11:5555"}, std::nullopt, OriginVerdict::Refused},
        {"loopback, other port", {"http://127.0.0.1:9000"}, std::nullopt, OriginVerdict::Refused},
        {"loopback, default port", {"http://127.0.0.1"}, std::nullopt, OriginVerdict::Refused},
        {"loopback over https", {"https://127.0.0.1:5555"}, std::nullopt, OriginVerdict::Refused},
        {"rebinding name", {"http://attacker.example:5555"}, std::nullopt, OriginVerdict::Refused},
        {"null origin", {"null"}, std::nullopt, OriginVerdict::Refused},
        {"origin with a path", {"http://127.0.0.1:5555/ui/"}, std::nullopt, OriginVerdict::Refused},
        {"two Origin headers", {"http://127.0.0.1:5555", "http://127.0.0.1:5555"}, std::nullopt,
         OriginVerdict::Refused},
        {"listed, default port written out", {"https://pos.shop.example:443"}, std::nullopt, OriginVerdict::Listed},
        {"listed, case differs", {"https://POS.SHOP.EXAMPLE"}, "cross-site", OriginVerdict::Listed},
        {"listed loopback page", {"http://127.0.0.1:8000"}, "same-site", OriginVerdict::Listed},
        {"listed host, other scheme", {"http://pos.shop.example"}, std::nullopt, OriginVerdict::Refused},
        {"listed host, other port", {"https://pos.shop.example:8443"}, std::nullopt, OriginVerdict::Refused},
        {"suffix of a listed host", {"https://evilpos.shop.example"}, std::nullopt, OriginVerdict::Refused},
    };
    const StationIdentity identity = station();
    for (const auto& row : rows)
        EXPECT_EQ(checkOrigin(row.origins, row.fetchSite, identity), row.verdict) << "case: " << row.name;
}

// An entry "null" does not admit the origin "null", which browsers send for pages of many
// unrelated kinds, and "*" is not a wildcard. Neither text has a normalized form to compare with.
TEST(RequestOriginPolicy, NullIsNeverListed) {
    StationIdentity identity = station();
    identity.allowedOrigins = [] { return std::vector<std::string>{"null", "*"}; };
    EXPECT_EQ(checkOrigin({"null"}, std::nullopt, identity), OriginVerdict::Refused);
    EXPECT_EQ(checkOrigin({"http://192.168.1.50:8080"}, std::nullopt, identity), OriginVerdict::Refused);
}

// Each lookup reports a test failure when it is called, so the four checks below must be settled
// from the request and the port alone: an address literal, localhost, no origin at all and a
// loopback origin.
TEST(RequestOriginPolicy, PlainRequestsAskNothingOfTheMachine) {
    StationIdentity identity;
    identity.port = 5555;
    const auto fail = []() -> std::vector<std::string> {
        ADD_FAILURE() << "looked up for a plain request";
        return {};
    };
    identity.hostNames = identity.addresses = identity.allowedHostNames = identity.allowedOrigins = fail;
    EXPECT_EQ(checkHost({"192.168.1.10:5555"}, true, identity), HostVerdict::Allowed);
    EXPECT_EQ(checkHost({"localhost:5555"}, true, identity), HostVerdict::Allowed);
    EXPECT_EQ(checkOrigin({}, std::nullopt, identity), OriginVerdict::None);
    EXPECT_EQ(checkOrigin({"http://127.0.0.1:5555"}, std::nullopt, identity), OriginVerdict::Own);
}

// The media type before the first semicolon must be application/json, with blanks and letter case
// ignored. Browsers send text/plain, form and multipart bodies across sites without a preflight,
// so a JSON name that appears only as a parameter must not count. Two headers are refused even
// when they are equal.
TEST(RequestOriginPolicy, JsonContentTypeIsParsedExactly) {
    struct Row {
        const char* name;
        std::vector<std::string> values;
        bool json;
    };
    const std::vector<Row> rows = {
        {"plain", {"application/json"}, true},
        {"with charset", {"application/json; charset=utf-8"}, true},
        {"upper case, blanks", {" Application/JSON ;charset=UTF-8"}, true},
        {"none", {}, false},
        {"text/plain", {"text/plain"}, false},
        {"text/plain naming json as a parameter", {"text/plain; application/json"}, false},
        {"a list", {"application/json, text/plain"}, false},
        {"form", {"application/x-www-form-urlencoded"}, false},
        {"multipart", {"multipart/form-data; boundary=x"}, false},
        {"json suffix type", {"application/json-patch+json"}, false},
        {"two headers", {"application/json", "application/json"}, false},
    };
    for (const auto& row : rows) EXPECT_EQ(isJsonContentType(row.values), row.json) << "case: " << row.name;
}

// The normal form has a lower-case scheme and host, the shortest IPv6 spelling, no trailing slash
// and always a port, so https without one becomes :443. Text that is not an http or https origin
// has no such form and gives nullopt.
TEST(RequestOriginPolicy, OriginsAreComparedNormalized) {
    EXPECT_EQ(normalizedOrigin("HTTPS://POS.Shop.Example/"), "https://pos.shop.example:443");
    EXPECT_EQ(normalizedOrigin("http://[0:0::1]:8000"), "http://[::1]:8000");
    EXPECT_EQ(normalizedOrigin("null"), std::nullopt);
    EXPECT_EQ(normalizedOrigin("*"), std::nullopt);
    EXPECT_EQ(normalizedOrigin("ftp://pos.shop.example"), std::nullopt);
}

}  // namespace
}  // namespace quorbal::Engine::Test
