#pragma once

#include "local_request.h"

namespace Poco::Net {
class HTTPServerResponse;
}

namespace quorbal::Engine::Test {

// Replies a file of the technician's page to GET or HEAD of /ui/ or /ui/<file>; returns false (nothing
// sent) for another method or an unknown file.
bool sendUiFile(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);

}  // namespace quorbal::Engine::Test
