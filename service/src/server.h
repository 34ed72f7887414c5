#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>

#include "local_request.h"
#include "request_gate.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}

namespace quorbal::Engine::Test {

// The local HTTP API and the owner of the agent's long-lived objects.
class Server {
public:
    // Binds the listening socket (port 0 picks a free one); does not accept requests until `start`.
    Server(std::uint16_t port, const std::string& databasePath);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void start();
    void stop();
    void HandleSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    // The port actually bound.
    std::uint16_t boundPort() const;

private:
    // Each route group replies and returns true, or returns false when no route of it matches.
    bool handleDownloadRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool handleCameraRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool handleAgentRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool handleMonitoringRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool dispatch(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);

    std::string database_path_;
    std::uint16_t port_;
    Poco::Net::ServerSocket socket_;
    std::shared_ptr<RequestGate<Server>> gate_;
    std::unique_ptr<Poco::Net::HTTPServer> http_server_;
    std::mutex store_mutex_;
};

}  // namespace quorbal::Engine::Test
