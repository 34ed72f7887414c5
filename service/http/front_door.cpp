#include "front_door.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <spdlog/spdlog.h>

#include "failure_reason.h"
#include "log_holder.h"
#include "log_text.h"
#include "platform.h"
#include "request_framing.h"
#include "status_reply.h"

namespace quorbal::Engine::Test {
namespace {

constexpr int kMinThreads = 2;
constexpr int kMaxQueued = 100;
constexpr int kListenBacklog = 64;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A token character of HTTP: a letter, a digit or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The library takes whatever three tokens it finds for the request line; a line it misread (an empty
// method shifts every token) would have its garbage echoed as the reply's version.
bool wellFormedRequestLine(const Poco::Net::HTTPServerRequest& request) {
    const std::string& version = request.getVersion();
    const std::string& method = request.getMethod();
    const bool versionOk = version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && isDigit(version[5]) &&
                           version[6] == '.' && isDigit(version[7]);
    return versionOk && !method.empty() &&
           std::all_of(method.begin(), method.end(), [](char c) { return c != '\0' && isTokenChar(c); });
}

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    Handler(const ServeRequest& serve, RefusalLog& refusals) : serve_(serve), refusals_(refusals) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        if (!wellFormedRequestLine(request)) {
            response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
            sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }
        if (!hasOneFraming(request)) {
            // Nothing of its body is read: the connection closes after the reply.
            const std::string peer = request.clientAddress().host().toString();
            refusals_.warn(peer, "Refused " + Utils::logText(request.getMethod()) + " " +
                                     Utils::logTextCut(request.getURI()) + " from " + peer +
                                     ": its body is framed twice (Content-Length with Transfer-Encoding, or "
                                     "differing lengths);");
            sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }
        LogHolder::instance().logger()->info("Incoming {} request to {};", Utils::logText(request.getMethod()),
                                             Utils::logTextCut(request.getURI()));
        try {
            if (!serve_(request, response))
                sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        } catch (...) {
            // An unmapped failure: 500 without a body if nothing was sent yet, else the connection just closes.
            const std::string& target = request.getURI();
            LogHolder::instance().logger()->error("Request {} {} failed: {};", Utils::logText(request.getMethod()),
                                                  Utils::logTextCut(target.substr(0, target.find('?'))),
                                                  Utils::logText(failureReason(std::current_exception())));
            if (!response.sent()) sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        }
    }

private:
    const ServeRequest& serve_;
    RefusalLog& refusals_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Factory(ServeRequest serve, std::shared_ptr<RefusalLog> refusals)
        : serve_(std::move(serve)), refusals_(std::move(refusals)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(serve_, *refusals_);
    }

private:
    ServeRequest serve_;
    std::shared_ptr<RefusalLog> refusals_;
};

Poco::Net::HTTPServerParams::Ptr listenerParameters(int maxThreads, const ConnectionLimits& limits) {
    Poco::Net::HTTPServerParams::Ptr parameters = new Poco::Net::HTTPServerParams();
    parameters->setMaxThreads(maxThreads);
    parameters->setMaxQueued(kMaxQueued);
    // A kept-alive connection waits no longer for its next request than a head may take to arrive.
    const auto idle = limits.headDeadline.count() > 0 ? limits.headDeadline : limits.requestDeadline;
    parameters->setKeepAliveTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(idle).count()));
    return parameters;
}

// The IPv6 loopback address on the same port, IPv6 only; null, after a warning, when the system has
// no IPv6 loopback or another program holds the port there.
std::unique_ptr<Poco::Net::ServerSocket> bindLoopbackV6(std::uint16_t port) {
    auto socket = std::make_unique<Poco::Net::ServerSocket>();
    try {
        socket->bind6(Poco::Net::SocketAddress(Poco::Net::IPAddress("::1"), port), Platform::kReuseListeningAddress,
                      false, true);
        socket->listen(kListenBacklog);
        return socket;
    } catch (const Poco::Exception& error) {
        LogHolder::instance().logger()->warn("Not listening on [::1]:{} ({}): this PC's IPv6 clients cannot reach "
                                             "the agent there;",
                                             port, Utils::logText(error.displayText()));
        return nullptr;
    }
}

ConnectionLimits withRefusals(ConnectionLimits limits, std::shared_ptr<RefusalLog> refusals) {
    limits.refusals = std::move(refusals);
    return limits;
}

}  // namespace

// No port reuse: a second agent must not share the port.
Poco::Net::ServerSocket bindListeningSocket(std::uint16_t port) {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), port), Platform::kReuseListeningAddress, false);
    // Connections wait for a free thread in the listen queue, so it holds the queued ones too.
    socket.listen(kListenBacklog + kMaxQueued);
    return socket;
}

FrontDoor::FrontDoor(Poco::Net::ServerSocket socket, FrontDoorSettings settings, ServeRequest serve)
    : settings_(std::move(settings)),
      socket_(std::move(socket)),
      port_(socket_.address().port()),
      loopback_v6_(bindLoopbackV6(port_)),
      refusals_(std::make_shared<RefusalLog>(settings_.refusalPeriod)),
      connections_(std::make_unique<ConnectionGuard>(withRefusals(settings_.limits, refusals_))) {
    const Poco::Net::HTTPRequestHandlerFactory::Ptr factory = new Factory(std::move(serve), refusals_);
    listener_ = std::make_unique<RequestListener>(socket_, factory, listenerParameters(kRequestThreads, settings_.limits),
                                                  *connections_, kMinThreads, kRequestThreads);
    if (loopback_v6_) {
        loopback_v6_listener_ = std::make_unique<RequestListener>(
            *loopback_v6_, factory, listenerParameters(kLoopbackV6Threads, settings_.limits), *connections_, 1,
            kLoopbackV6Threads);
    }
}

FrontDoor::~FrontDoor() {
    stop();
    listener_.reset();
    loopback_v6_listener_.reset();
}

void FrontDoor::start() {
    listener_->start();
    if (loopback_v6_listener_) loopback_v6_listener_->start();
}

void FrontDoor::stop() {
    listener_->stop();
    if (loopback_v6_listener_) loopback_v6_listener_->stop();
    // Exit and Restart wait for no client: one still sending its request, or idle, goes at once, and
    // what is still open after the grace period is aborted.
    connections_->shutUnserved();
    if (!connections_->waitUntilIdle(settings_.stopGrace)) connections_->abortAll();
}

std::uint16_t FrontDoor::boundPort() const {
    return port_;
}

}  // namespace quorbal::Engine::Test
