#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/Context.h>

namespace quorbal::Engine::REST {

// The process's one client TLS context: the system's trusted authorities are loaded (tens of ms) once,
// and again only when the CA bundle changes (SSL_CERT_FILE, else OpenSSL's default file: its path,
// size or time of change). Every https client shares it.
Poco::AutoPtr<Poco::Net::Context> clientTlsContext();

}  // namespace quorbal::Engine::REST
