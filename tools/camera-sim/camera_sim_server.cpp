/*
 * Serves the simulated camera over HTTP with a Poco server. The factory makes one handler per
 * request; the handler reads the whole body, picks a reply and writes it out. A reply comes either
 * from the configured faults, which are checked first, or from the shared CameraDevice. Handlers
 * run on pool threads and keep only references to the options and the device, so both must outlive
 * the running server, which stop() and the destructor see to.
 */
#include "camera_sim_server.h"

#include <chrono>
#include <iostream>
#include <utility>
#include <mutex>
#include <thread>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include "camera_codes.h"
#include "camera_device.h"
#include "command_catalogue.h"

namespace quorbal::CameraSim {
namespace {

// Larger uploads are refused rather than held in memory. Room for the largest package the agent
// relays (512 MiB) with its multipart framing.
constexpr std::streamsize kMaxBodyBytes = std::streamsize{513} * 1024 * 1024;

// Handlers on different threads log through this lock, so that their lines do not mix.
std::mutex outputMutex;

// The final short read sets the stream's fail state but still delivers bytes, hence the gcount()
// test. A body of 70000 bytes arrives as 65536 and then 4464. False means the body went over the
// limit, and reading stops there.
bool readBody(std::istream& stream, std::string& body) {
    char buffer[65536];
    while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0) {
        body.append(buffer, static_cast<size_t>(stream.gcount()));
        if (static_cast<std::streamsize>(body.size()) > kMaxBodyBytes) return false;
    }
    return true;
}

class SimHandler : public Poco::Net::HTTPRequestHandler {
public:
    SimHandler(const SimOptions& options, CameraDevice& device) : options_(options), device_(device) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        SimReply reply;
        try {
            reply = answer(request);
        } catch (const std::exception&) {
            // An exception must not leave the handler without a reply, so it becomes an error
            // envelope with HTTP status 500.
            reply = envelopeReply(kUnknownMistake);
            reply.status = 500;
        }
        // The delay holds for error and fault replies too, and it blocks only this request's
        // thread because no lock is held yet.
        if (options_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
        if (options_.logRequests) {
            std::lock_guard<std::mutex> lock(outputMutex);
            std::cout << request.getMethod() << " " << request.getURI() << " -> " << reply.status << " "
                      << (reply.contentType.rfind("application/json", 0) == 0 ? reply.body.substr(0, 120)
                                                                               : std::to_string(reply.body.size()) + " bytes")
                      << std::endl;
        }
        try {
            const auto status = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status);
            response.setStatusAndReason(status, Poco::Net::HTTPResponse::getReasonForStatus(status));
            response.setContentType(reply.contentType);
            response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
            response.send() << reply.body;
        } catch (const std::exception&) {
            // The client went away; nothing left to tell it.
        }
    }

private:
    SimReply answer(Poco::Net::HTTPServerRequest& request) {
        std::string body;
        if (!readBody(request.stream(), body)) return httpReply(413);

        std::vector<std::string> segments;
        try {
            Poco::URI(request.getURI()).getPathSegments(segments);
        } catch (const Poco::Exception&) {
            return httpReply(400);
        }
        // Only the path is split, so a query string does not count: "/api/get_image?x=1" still
        // gives the two segments "api" and "get_image".
        if (segments.size() != 2) return httpReply(404);

        if (segments[0] == "download") {
            // Downloads have no JSON envelope, so a lost camera and a configured fault both show
            // up here as plain HTTP statuses.
            if (options_.lost) return httpReply(503);
            if (const auto fault = options_.failures.find(kDownloadFault); fault != options_.failures.end()) {
                return httpReply(fault->second);
            }
            if (request.getMethod() != "GET") return httpReply(405);
            return device_.download(segments[1]);
        }
        if (segments[0] != "api") return httpReply(404);

        const std::string& command = segments[1];
        const bool picture = command == "get_image";
        // A lost camera takes precedence over a fault set for the command. After that the sign
        // decides: a positive code is sent as an HTTP status, a negative one as an envelope code,
        // and 0 lets the command through to the device. Commands answered by a fault never reach
        // the device and so are missing from commandsRun().
        int faultCode = options_.lost ? kCameraLost : 0;
        if (const auto fault = options_.failures.find(command); faultCode == 0 && fault != options_.failures.end()) {
            faultCode = fault->second;
        }
        if (faultCode > 0) return httpReply(faultCode);
        if (faultCode < 0) {
            SimReply reply = envelopeReply(faultCode);
            // The picture command tells errors apart from pictures by the content type.
            if (picture) reply.contentType = "application/json; charset=utf-8";
            return reply;
        }
        SimReply reply = device_.command(request.getMethod(), command, request.getContentType(), body);
        if (picture && reply.contentType == "application/json") reply.contentType = "application/json; charset=utf-8";
        return reply;
    }

    const SimOptions& options_;
    CameraDevice& device_;
};

class SimHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    SimHandlerFactory(const SimOptions& options, CameraDevice& device) : options_(options), device_(device) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new SimHandler(options_, device_);
    }

private:
    const SimOptions& options_;
    CameraDevice& device_;
};

}  // namespace

// The device is built from the member options_, not from the parameter, which has already been
// moved from. This relies on options_ being declared before device_.
CameraSimServer::CameraSimServer(SimOptions options)
    : options_(std::move(options)), device_(std::make_unique<CameraDevice>(options_)) {}

CameraSimServer::~CameraSimServer() {
    stop();
}

void CameraSimServer::start() {
    if (server_) return;
    Poco::Net::ServerSocket socket(
        Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(options_.port)), 64);
    // Read back from the socket, because with port 0 in the options the system picks a free one.
    port_ = socket.address().port();
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(16);
    params->setMaxQueued(64);
    params->setKeepAlive(true);
    pool_ = std::make_unique<Poco::ThreadPool>(2, 16);
    // The server takes ownership of the factory and the parameters but only borrows the pool,
    // which is why pool_ is a member of its own.
    server_ = std::make_unique<Poco::Net::HTTPServer>(new SimHandlerFactory(options_, *device_), *pool_, socket,
                                                      params);
    server_->start();
}

// The server goes before the pool it borrows, and joinAll() waits for the worker threads before
// the pool is destroyed. A second call finds server_ null and does nothing, so the destructor can
// follow an explicit stop().
void CameraSimServer::stop() {
    if (!server_) return;
    server_->stopAll(true);
    server_.reset();
    pool_->joinAll();
    pool_.reset();
}

std::size_t CameraSimServer::commandsRun(const std::string& name) const {
    return device_->commandsRun(name);
}

}  // namespace quorbal::CameraSim
