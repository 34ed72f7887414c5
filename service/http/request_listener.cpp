#include "request_listener.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timestamp.h>

#include "platform.h"
#include "socket_wait.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::Net::HTTPResponse;

// Bytes of a pipelined request may already sit in the session's buffer, where a poll cannot see them.
// Sending counts against the reply's time, so that a client that stops taking it is let go.
class ConnectionSession : public Poco::Net::HTTPServerSession {
public:
    using HTTPServerSession::HTTPServerSession;
    bool hasBufferedInput() const { return buffered() > 0; }

    int write(const char* buffer, std::streamsize length) override {
        const ConnectionGuard::Writing writing;
        return HTTPServerSession::write(buffer, length);
    }
};

void sendError(Poco::Net::HTTPServerSession& session, HTTPResponse::HTTPStatus status) {
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

// A peer over its share of connections: 503 without reading its request, which is then dropped
// for a moment so that the close does not reset the reply away. One that has sent nothing has
// nothing to reset it: it is closed at once, so that silent ones cannot hold a thread.
void refuseBusyPeer(Poco::Net::StreamSocket& socket) {
    static const std::string kReply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    try {
        socket.setSendTimeout(Poco::Timespan(1, 0));
        socket.sendBytes(kReply.data(), static_cast<int>(kReply.size()));
        socket.shutdownSend();
        if (socket.available() <= 0) return;
        socket.setReceiveTimeout(Poco::Timespan(0, 100000));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until && socket.receiveBytes(buffer, sizeof buffer) > 0) {
        }
    } catch (const Poco::Exception&) {
        // the peer left already
    }
}

// A socket that sends to itself: its datagram wakes a poll that waits on it. It takes the listening
// socket's family, which is there on loopback whenever the listener can be reached there.
Poco::Net::DatagramSocket selfWakingSocket(const Poco::Net::ServerSocket& listening) {
    const bool v6 = listening.address().family() == Poco::Net::IPAddress::IPv6;
    const Poco::Net::SocketAddress loopback(Poco::Net::IPAddress(v6 ? "::1" : "127.0.0.1"), 0);
    Poco::Net::DatagramSocket socket(loopback.family());
    socket.bind(loopback);
    // Connected to itself, it takes datagrams from itself only.
    socket.connect(socket.address());
    socket.setBlocking(false);
    return socket;
}

}  // namespace

// A thread with nothing to do, until it is woken for work.
struct RequestListener::Idle {
    std::condition_variable wake;
    bool woken = false;
};

RequestListener::RequestListener(Poco::Net::ServerSocket socket, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                                 Poco::Net::HTTPServerParams::Ptr params, ConnectionGuard& guard, int minThreads,
                                 int maxThreads, std::size_t maxWaiting)
    : socket_(std::move(socket)),
      factory_(std::move(factory)),
      params_(std::move(params)),
      guard_(guard),
      minThreads_(minThreads),
      maxThreads_(maxThreads),
      wake_(selfWakingSocket(socket_)),
      room_(std::make_unique<WaitingRoom>(
          maxWaiting, std::chrono::microseconds(params_->getThreadIdleTime().totalMicroseconds()),
          [this](WaitingConnection connection) { readyToRead(std::move(connection)); })) {
    arrivals_ = {static_cast<std::intptr_t>(socket_.impl()->sockfd()), static_cast<std::intptr_t>(wake_.impl()->sockfd())};
}

RequestListener::~RequestListener() {
    stop();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        gone_.wait(lock, [this] { return threads_.empty(); });
        reapLocked();
    }
    // The room's thread may still hand over a connection: it finds the listener stopped.
    room_.reset();
    for (auto& connection : ready_) {
        connection.watch.reset();
        connection.socket->close();
    }
}

void RequestListener::start() {
    // A thread then reads a request that is already there instead of sleeping again right after accept.
    Platform::acceptOnlyWithData(static_cast<std::intptr_t>(socket_.impl()->sockfd()));
    // Where the system applies it to accept, a connection gone between the poll and the accept cannot
    // hold the thread that waits for connections.
    socket_.setReceiveTimeout(params_->getThreadIdleTime());
    // Where connections take it over from the listening socket, no connection needs it set again.
    socket_.setNoDelay(true);
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    while (static_cast<int>(threads_.size()) < minThreads_ && spawnLocked()) {
    }
}

void RequestListener::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
        // Each finds the listener stopped and returns.
        for (Idle* thread : idle_) thread->wake.notify_one();
        if (waiting_) wakeWaiterLocked();
    }
    // From now on the system refuses new connections where it can (Linux), instead of queueing them.
    try {
        socket_.impl()->shutdownReceive();
    } catch (const Poco::Exception&) {
    }
}

bool RequestListener::spawnLocked() {
    reapLocked();
    const int id = nextId_;
    try {
        threads_.emplace(id, std::thread([this, id] { run(id); }));
        ++nextId_;
        ++pending_;
        return true;
    } catch (const std::system_error&) {
        // No thread to be had now: the threads there are keep serving.
        return false;
    }
}

void RequestListener::reapLocked() {
    for (auto& thread : finished_) thread.join();
    finished_.clear();
}

void RequestListener::dispatchLocked() {
    if (!running_) return;
    // One thread for each ready connection and one to wait for the next, less those on their way.
    std::size_t needed = ready_.size() + (waiting_ ? 0 : 1);
    needed = needed > pending_ ? needed - pending_ : 0;
    while (needed > 0 && !idle_.empty()) {
        Idle* thread = idle_.back();
        idle_.pop_back();
        thread->woken = true;
        thread->wake.notify_one();
        ++pending_;
        --needed;
    }
    while (needed > 0 && static_cast<int>(threads_.size()) < maxThreads_ && spawnLocked()) --needed;
    // Only the thread that waits for connections is left: it serves the ready one first.
    if (needed > 0 && !ready_.empty() && waiting_) wakeWaiterLocked();
}

void RequestListener::wakeWaiterLocked() {
    if (wakeSent_) return;
    try {
        const char byte = 0;
        wake_.sendBytes(&byte, 1);
        wakeSent_ = true;
    } catch (const Poco::Exception&) {
        // It wakes at its idle time all the same.
    }
}

std::unique_ptr<Poco::Net::StreamSocket> RequestListener::nextConnection(Poco::Net::SocketAddress& peer) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<unsigned char> readable;
    try {
        const auto idleTime = std::chrono::milliseconds(params_->getThreadIdleTime().totalMilliseconds());
        if (Platform::waitToRead(arrivals_, idleTime, readable)) {
            if (readable[1] != 0) {
                char byte;
                if (wake_.receiveBytes(&byte, 1) >= 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    wakeSent_ = false;
                }
            }
            if (readable[0] == 0) return nullptr;
            return std::make_unique<Poco::Net::StreamSocket>(socket_.acceptConnection(peer));
        }
    } catch (const Poco::Exception&) {
    }
    // Out of descriptors and the like: this must not spin.
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nullptr;
}

void RequestListener::run(int id) {
    const auto idleTime = std::chrono::microseconds(params_->getThreadIdleTime().totalMicroseconds());
    Idle self;
    std::unique_lock<std::mutex> lock(mutex_);
    --pending_;
    while (running_) {
        if (!ready_.empty()) {
            WaitingConnection connection = std::move(ready_.front());
            ready_.pop_front();
            dispatchLocked();
            lock.unlock();
            connection.watch->enterThread();
            try {
                serve(*connection.socket, connection.watch);
            } catch (...) {
                // A failed connection concerns its client only.
            }
            connection.socket.reset();
            lock.lock();
            continue;
        }
        if (!waiting_) {
            waiting_ = true;
            lock.unlock();
            Poco::Net::SocketAddress peer;
            std::unique_ptr<Poco::Net::StreamSocket> connection = nextConnection(peer);
            lock.lock();
            waiting_ = false;
            if (!running_) break;
            if (!connection) continue;
            // Another waits for the next connection while this one is served.
            dispatchLocked();
            // No thread left for the next connection: an idle kept-alive one makes way.
            if (saturatedLocked()) guard_.shedIdle(this);
            lock.unlock();
            try {
                accepted(std::move(connection), peer);
            } catch (...) {
                // A failed connection concerns its client only.
            }
            lock.lock();
            continue;
        }
        idle_.push_back(&self);
        self.wake.wait_for(lock, idleTime, [&] { return self.woken || !running_; });
        if (self.woken) {
            self.woken = false;
            --pending_;
            continue;
        }
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        // A whole idle time without work: leave, unless the pool is at its floor or none would be left
        // to wait for connections.
        if (running_ && static_cast<int>(threads_.size()) > minThreads_ && (waiting_ || pending_ > 0)) break;
    }
    // Hands its own thread object over to be joined by the next spawn or by the destructor.
    auto found = threads_.find(id);
    finished_.push_back(std::move(found->second));
    threads_.erase(found);
    gone_.notify_all();
}

bool RequestListener::saturatedLocked() const {
    // The threads free for work, against the work there is: each ready connection and the next one.
    const std::size_t free = idle_.size() + pending_ + (waiting_ ? 1 : 0);
    return static_cast<int>(threads_.size()) >= maxThreads_ && free <= ready_.size();
}

std::size_t RequestListener::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

bool RequestListener::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !running_;
}

bool RequestListener::saturated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saturatedLocked();
}

void RequestListener::accepted(std::unique_ptr<Poco::Net::StreamSocket> socket, const Poco::Net::SocketAddress& peer) {
    auto watch = std::make_unique<ConnectionGuard::Watch>(guard_, *socket, peer.host(), this);
    if (!Platform::acceptedSocketsKeepNoDelay()) socket->setNoDelay(true);
    if (!watch->admitted()) {
        refuseBusyPeer(*socket);
        return;
    }
    if (socket->available() <= 0) {
        // Nothing to read yet: the connection waits on no thread.
        watch->leaveThread();
        room_->admit(WaitingConnection{std::move(socket), std::move(watch)});
        return;
    }
    serve(*socket, watch);
}

void RequestListener::readyToRead(WaitingConnection connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            ready_.push_back(std::move(connection));
            dispatchLocked();
            // No thread left for it: an idle kept-alive one makes way.
            if (saturatedLocked()) guard_.shedIdle(this);
            return;
        }
    }
    connection.watch.reset();
    connection.socket->close();
}

void RequestListener::serve(Poco::Net::StreamSocket& socket, std::unique_ptr<ConnectionGuard::Watch>& watch) {
    // The session applies the parameters' time-out to the socket: a client that sends nothing is dropped.
    ConnectionSession session(socket, params_);
    // The session closes the socket when it goes: the guard must let go of it first, or it could shut
    // a later connection given the same descriptor.
    const struct Unwatch {
        std::unique_ptr<ConnectionGuard::Watch>& watch;
        ~Unwatch() { watch.reset(); }
    } unwatch{watch};
    const std::string software = params_->getSoftwareVersion();
    const int limit = params_->getMaxKeepAliveRequests();  // 0 or less: no limit
    for (int served = 0;; ++served) {
        if (served > 0) {
            // A stop waits for the requests being served, not for the next ones on their connections.
            if (stopped()) return;
            if (!session.getKeepAlive()) return;
            if (!session.hasBufferedInput()) {
                // A thread that would wait idle while connections queue for one serves them instead.
                if (saturated()) return;
                ConnectionGuard::awaitingNext();
                const bool more = socket.poll(params_->getKeepAliveTimeout(), Poco::Net::Socket::SELECT_READ);
                ConnectionGuard::requestStarting();
                if (!more) return;
            }
        }
        // Another request may follow on this connection unless this one is the last allowed.
        const bool mayKeepAlive = params_->getKeepAlive() && (limit <= 0 || served + 1 < limit);
        try {
            Poco::Net::HTTPServerResponseImpl response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, params_.get());
            ConnectionGuard::headerArrived();
            response.setDate(Poco::Timestamp());
            response.setVersion(request.getVersion());
            response.setKeepAlive(mayKeepAlive && request.getKeepAlive());
            if (!software.empty()) response.set("Server", software);
            try {
                const std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory_->createRequestHandler(request));
                if (!handler) {
                    sendError(session, HTTPResponse::HTTP_NOT_IMPLEMENTED);
                    return;
                }
                if (request.getExpectContinue() && response.getStatus() == HTTPResponse::HTTP_OK)
                    response.sendContinue();
                handler->handleRequest(request, response);
                session.setKeepAlive(mayKeepAlive && response.getKeepAlive());
            } catch (const Poco::Exception&) {
                if (!response.sent()) sendError(session, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                return;
            }
        } catch (const Poco::Net::NoMessageException&) {
            return;  // the client closed without a request
        } catch (const Poco::Net::MessageException&) {
            sendError(session, HTTPResponse::HTTP_BAD_REQUEST);
            return;
        } catch (const Poco::SyntaxException&) {
            // A Content-Length that is no number.
            sendError(session, HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }
        // Only now, with the response gone, has the whole reply been handed to the system.
        ConnectionGuard::replyDone();
    }
}

}  // namespace quorbal::Engine::Test
