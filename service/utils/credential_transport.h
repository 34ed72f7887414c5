#pragma once

#include <string>

namespace quorbal::Utils {

// Whether a request that carries credentials (a client secret, a storage login and its signature, a
// token) may go to `host` over the given scheme: over TLS always; over plain HTTP only to this PC
// (127.0.0.0/8, ::1, localhost), since anyone on the way reads it, unless `plainHttpAllowed` (test
// rigs). `scheme` and `host` are those the client actually connects with; a host in brackets is
// taken as the IPv6 address inside.
bool credentialsMayTravel(const std::string& scheme, const std::string& host, bool plainHttpAllowed);

// The reason of a refusal by credentialsMayTravel, for log lines and errors.
constexpr const char* kCredentialsWithheld =
    "credentials withheld: plain HTTP to a host off this PC (plain_http_credentials_enable is off)";

}  // namespace quorbal::Utils
