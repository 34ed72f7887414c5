#include "server.h"

namespace quorbal::Engine::Test {

bool Server::handleDownloadRoute(const LocalRequest&, Poco::Net::HTTPServerResponse&) {
    return false;  // no route of this group yet
}

bool Server::handleCameraRoute(const LocalRequest&, Poco::Net::HTTPServerResponse&) {
    return false;  // no route of this group yet
}

}  // namespace quorbal::Engine::Test
