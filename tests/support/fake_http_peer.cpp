/*
 * Runs a Poco HTTP or HTTPS server inside the test, which records requests and sends scripted
 * replies. The factory makes a PeerHandler for each request; the handler copies the request, gets
 * the reply from the peer's answer() and then delays, hangs up or sends it. Routes, the default
 * responder, the recorded requests and the stop flag are shared by the server's threads and the
 * test, so mutex_ guards them.
 */
#include "fake_http_peer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <strings.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include "platform.h"

namespace quorbal::Testing {
namespace {

class PeerHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit PeerHandler(FakeHttpPeer* peer) : peer_(peer) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        RecordedRequest recorded;
        recorded.method = request.getMethod();
        recorded.uri = request.getURI();
        // Routes are matched without the query: "/a?b=1" becomes "/a". With no '?' find returns
        // npos and the whole URI is kept.
        recorded.path = recorded.uri.substr(0, recorded.uri.find('?'));
        recorded.contentType = request.getContentType();
        for (const auto& header : request) recorded.headers.emplace_back(header.first, header.second);
        Poco::StreamCopier::copyToString(request.stream(), recorded.body);

        // The request is recorded here, before a byte of the reply goes out, so a client that has
        // its reply can count on finding it in requests().
        const ScriptedReply reply = peer_->answer(recorded);
        if (reply.delayMs > 0) peer_->pause(reply.delayMs);
        if (reply.hangUp) {
            // Close the socket under the library's feet: the client sees the connection end with no reply.
            auto& impl = static_cast<Poco::Net::HTTPServerRequestImpl&>(request);
            impl.socket().shutdown();
            return;
        }
        if (reply.reason.empty()) {
            // setStatus alone would keep the reason "OK" whatever the status.
            response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        } else {
            response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status),
                                        reply.reason);
        }
        if (!reply.contentType.empty()) response.setContentType(reply.contentType);
        // set replaces an earlier value, so a scripted Content-Type wins over contentType, while a
        // scripted Content-Length is overwritten below.
        for (const auto& header : reply.headers) response.set(header.first, header.second);
        response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
        // send() writes the headers and returns the body stream, so all headers must be set by
        // now.
        response.send() << reply.body;
    }

private:
    FakeHttpPeer* peer_;
};

class PeerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit PeerFactory(FakeHttpPeer* peer) : peer_(peer) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // The Poco server takes ownership and deletes the handler after the request.
        return new PeerHandler(peer_);
    }

private:
    FakeHttpPeer* peer_;
};

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    // HTTP header names ignore case. The first match wins, and a missing header gives an empty
    // string, just as an empty one does.
    for (const auto& entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return entry.second;
    return {};
}

FakeHttpPeer::FakeHttpPeer(std::uint16_t port, const std::string& certificateFile, const std::string& keyFile,
                           const std::string& address, int threads)
    : address_(address), secure_(!certificateFile.empty()) {
    // Set before the server starts, so answer() has a responder to call even when no route
    // matches.
    setDefault(ScriptedReply{404, {}, "application/json", {}, {}, 0, false});
    Poco::Net::ServerSocket socket;
    if (secure_) {
        // Poco takes the key file before the certificate, the reverse of this constructor. With
        // VERIFY_NONE no client certificate is asked for.
        socket = Poco::Net::SecureServerSocket(new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, keyFile, certificateFile, "", Poco::Net::Context::VERIFY_NONE));
    }
    // No SO_REUSEPORT: a second peer on a fixed port must fail instead of sharing it.
    socket.bind(Poco::Net::SocketAddress(address_, port), Platform::kReuseListeningAddress, false);
    // At least 64 waiting connections: 4 threads give 64, 16 threads give 128.
    socket.listen(std::max(64, threads * 8));
    // Read back after bind, so that port 0 turns into the number the system chose.
    port_ = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr parameters = new Poco::Net::HTTPServerParams();
    parameters->setMaxThreads(threads);
    parameters->setMaxQueued(std::max(64, threads * 8));
    // One request per connection, so an idle client does not keep a worker thread.
    parameters->setKeepAlive(false);
    pool_ = std::make_unique<Poco::ThreadPool>(2, std::max(16, threads * 2));
    server_ = std::make_unique<Poco::Net::HTTPServer>(new PeerFactory(this), *pool_, socket, parameters);
    server_->start();
}

FakeHttpPeer::~FakeHttpPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the mutex, so a handler about to wait in pause() cannot miss the wake-up.
        stopped_ = true;
    }
    // Wakes delayed handlers first, or joinAll would have to sit out their delays. After joinAll
    // no handler is left that could use this peer.
    stopping_.notify_all();
    server_->stopAll(true);
    pool_->joinAll();
}

std::string FakeHttpPeer::baseUrl() const {
    return (secure_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

int FakeHttpPeer::refusedConnections() const {
    return server_->refusedConnections();
}

void FakeHttpPeer::on(const std::string& method, const std::string& path, ScriptedReply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpPeer::on(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call for the same method and path replaces the responder, also while the server
    // runs.
    routes_[{method, path}] = std::move(responder);
}

void FakeHttpPeer::setDefault(ScriptedReply reply) {
    setDefault([reply](const RecordedRequest&) { return reply; });
}

void FakeHttpPeer::setDefault(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(responder);
}

void FakeHttpPeer::pause(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The mutex is released during the wait, so other requests are answered meanwhile. If the peer
    // is already stopping, it returns at once.
    stopping_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopped_; });
}

std::vector<RecordedRequest> FakeHttpPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

RecordedRequest FakeHttpPeer::lastRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) throw std::runtime_error("the fake peer received no request");
    return requests_.back();
}

size_t FakeHttpPeer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void FakeHttpPeer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

ScriptedReply FakeHttpPeer::answer(const RecordedRequest& request) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests that match no route are recorded too.
        requests_.push_back(request);
        const auto route = routes_.find({request.method, request.path});
        responder = route == routes_.end() ? default_ : route->second;
    }
    // Called on a copy with the mutex released: a slow responder holds up nobody else, and it may
    // call the peer's own methods, which would deadlock on the mutex otherwise.
    return responder(request);
}

}  // namespace quorbal::Testing
