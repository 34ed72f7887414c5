#include "server.h"

namespace quorbal::Engine::Test {

bool Server::handleMonitoringRoute(const LocalRequest&, Poco::Net::HTTPServerResponse&) {
    return false;  // no route of this group yet
}

}  // namespace quorbal::Engine::Test
