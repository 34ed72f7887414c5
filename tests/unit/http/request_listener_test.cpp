#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "http_exchange.h"
#include "log_reader.h"
#include "process_memory.h"
#include "refusal_log.h"
#include "request_listener.h"
#include "wait_until.h"

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

using quorbal::Engine::Test::ConnectionGuard;
using quorbal::Engine::Test::ConnectionLimits;
using quorbal::Engine::Test::RequestListener;
using quorbal::Testing::connectFrom;
using quorbal::Testing::exchangeOn;
using quorbal::Testing::rawExchange;
using quorbal::Testing::threadCount;
using quorbal::Testing::waitUntil;
using namespace std::chrono_literals;

namespace {

// Replies "<method> <uri>" with a Content-Length, so a client may keep the connection; the path
// /hold waits until the test opens the gate.
class EchoFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(EchoFactory& factory) : factory_(factory) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            if (request.getURI() == "/hold") factory_.hold();
            const std::string body = request.getMethod() + " " + request.getURI();
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send() << body;
        }

    private:
        EchoFactory& factory_;
    };

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(*this);
    }

    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        peak_ = std::max(peak_, held_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --held_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForHeld(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_ >= count; });
    }
    int peak() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int held_ = 0;
    int peak_ = 0;
};

class RequestListenerTest : public ::testing::Test {
protected:
    // Before startListener: the limits of the connections.
    void useLimits(const ConnectionLimits& limits) { guard_ = std::make_unique<ConnectionGuard>(limits); }

    void startListener(int minThreads, int maxThreads, std::size_t maxWaiting = RequestListener::kMaxWaiting,
                       std::chrono::milliseconds idleTime = 300ms) {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        port_ = socket.address().port();
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
        params->setThreadIdleTime(Poco::Timespan(std::chrono::microseconds(idleTime).count()));
        factory_ = new EchoFactory();
        listener_ =
            std::make_unique<RequestListener>(socket, factory_, params, *guard_, minThreads, maxThreads, maxWaiting);
        listener_->start();
#ifdef TCP_DEFER_ACCEPT
        // The system would hold a silent connection back for seconds before the listener sees it.
        socket.setOption(IPPROTO_TCP, TCP_DEFER_ACCEPT, 0);
#endif
    }

    // Connects from the address and sends nothing; returns once the listener holds it waiting.
    Poco::Net::StreamSocket silentFrom(const std::string& address) {
        const std::size_t before = listener_->waiting();
        Poco::Net::StreamSocket socket = connectFrom(address, port_);
        EXPECT_TRUE(waitUntil([&] { return listener_->waiting() > before; }, 10s)) << "from " << address;
        return socket;
    }

    void TearDown() override {
        if (factory_) factory_->open();
        listener_.reset();
    }

    unsigned short port_ = 0;
    Poco::SharedPtr<EchoFactory> factory_;
    // Made up front, so that its watchdog counts among the threads there before a listener starts.
    std::unique_ptr<ConnectionGuard> guard_ = std::make_unique<ConnectionGuard>(ConnectionLimits());
    std::unique_ptr<RequestListener> listener_;
};

const std::string kRequest = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::size_t linesStartingWith(const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& message : quorbal::Testing::logMessages()) count += message.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// True when the server closes the connection without a reply (read for at most 10 s).
bool closedWithoutReply(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    char buffer[256];
    try {
        return socket.receiveBytes(buffer, sizeof buffer) == 0;
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace

TEST_F(RequestListenerTest, ServesEachRequestOfAConnection) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;  // bodies, in order
    };
    const std::vector<Row> rows = {
        {"one request, then close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {"GET /a"}},
        {"keep-alive, the second closes",
         "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: "
         "close\r\n\r\nhi",
         {"GET /a", "POST /b"}},
        {"HTTP/1.0 without keep-alive stops after one", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", {"GET /a"}},
    };
    startListener(1, 4);
    for (const auto& row : rows) {
        // The replies of one connection arrive as one stream: each body sits after its header block.
        const auto reply = rawExchange(port_, row.bytes, 10);
        EXPECT_EQ(reply.status, 200) << "case: " << row.name;
        std::string all = reply.body;
        size_t found = 0;
        for (const auto& body : row.expected) {
            const size_t at = all.find(body, found);
            EXPECT_NE(at, std::string::npos) << "case: " << row.name << " missing " << body << " in " << all;
            if (at != std::string::npos) found = at + body.size();
        }
        if (row.expected.size() == 1) {
            EXPECT_EQ(reply.body, row.expected.front()) << "case: " << row.name;
        }
    }
}

TEST_F(RequestListenerTest, BadAndEmptyConnectionsLeaveItServing) {
    startListener(1, 4);
    EXPECT_EQ(rawExchange(port_, "GET / NOT-HTTP-AT-ALL\r\n\r\n", 10).status, 400);
    {
        Poco::Net::StreamSocket silent(Poco::Net::SocketAddress("127.0.0.1", port_));
        silent.close();
    }
    EXPECT_EQ(rawExchange(port_, "GET /still HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10).body,
              "GET /still");
}

TEST_F(RequestListenerTest, GrowsToItsMaximumUnderLoadAndShrinksWhenIdle) {
    const int before = threadCount();
    ASSERT_GT(before, 0);
    startListener(1, 3);
    std::vector<std::thread> clients;
    std::vector<std::string> bodies(5);
    for (size_t i = 0; i < bodies.size(); ++i) {
        clients.emplace_back([this, i, &bodies] {
            bodies[i] = rawExchange(port_, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20).body;
        });
    }
    // Three requests run at once; the other two wait in the listen queue until a thread is free.
    ASSERT_TRUE(factory_->waitForHeld(3));
    EXPECT_EQ(listener_->threads(), 3u);
    factory_->open();
    for (auto& client : clients) client.join();
    for (const auto& body : bodies) EXPECT_EQ(body, "GET /hold");
    // Also when a connection accepted before its bytes came returns from the waiting room.
    EXPECT_EQ(factory_->peak(), 3);

    // Idle threads leave down to the floor, the one that waits for connections. The waiting room's
    // thread, which a connection accepted before its bytes came may have started, leaves too.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == before + 1; }, 10s, 50ms))
        << "threads before " << before << ", now " << threadCount();
    EXPECT_EQ(listener_->threads(), 1u);
}

TEST_F(RequestListenerTest, AConnectionBackFromTheWaitingRoomAtTheMostTakesTheThreadThatWaitsForConnections) {
    // An idle time far beyond the waits below: the connection must not wait for a thread to idle out.
    startListener(1, 2, RequestListener::kMaxWaiting, 60s);
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto late = silentFrom("127.0.0.2");
    std::string first;
    std::thread firstClient([&] { first = rawExchange(port_, hold, 20).body; });
    ASSERT_TRUE(factory_->waitForHeld(1));
    // One thread serves, the other waits for connections: the one that speaks now takes that one.
    ASSERT_TRUE(waitUntil([&] { return listener_->threads() == 2; }, 10s));
    std::string second;
    std::thread lateClient([&] { second = exchangeOn(late, hold, 20).body; });
    EXPECT_TRUE(factory_->waitForHeld(2));
    EXPECT_EQ(listener_->threads(), 2u);
    factory_->open();
    firstClient.join();
    lateClient.join();
    EXPECT_EQ(first, "GET /hold");
    EXPECT_EQ(second, "GET /hold");
    EXPECT_EQ(factory_->peak(), 2);
}

TEST_F(RequestListenerTest, StopEndsAcceptingAtOnceAndLetsARunningRequestFinish) {
    startListener(2, 4);
    std::string body;
    std::thread client([this, &body] {
        body = rawExchange(port_, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20).body;
    });
    ASSERT_TRUE(factory_->waitForHeld(1));
    const auto started = std::chrono::steady_clock::now();
    listener_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    factory_->open();
    client.join();
    EXPECT_EQ(body, "GET /hold");
    listener_.reset();  // joins every thread
}

TEST_F(RequestListenerTest, ConnectionsThatSendNothingTakeNoThread) {
    // Two threads at most: before, two silent connections held both until their time-out.
    startListener(1, 2);
    std::vector<Poco::Net::StreamSocket> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(silentFrom("127.0.0.2"));
    EXPECT_EQ(listener_->waiting(), 4u);

    EXPECT_EQ(exchangeOn(*std::make_unique<Poco::Net::StreamSocket>(connectFrom("127.0.0.3", port_)), kRequest, 10).body,
              "GET /a")
        << "another peer is served while they wait";
    // One that speaks at last is served on a thread like any other.
    EXPECT_EQ(exchangeOn(silent.front(), kRequest, 10).body, "GET /a");
    EXPECT_TRUE(waitUntil([&] { return listener_->waiting() == 3; }, 10s));
    // A client that leaves without a word leaves the room too.
    silent.back().close();
    EXPECT_TRUE(waitUntil([&] { return listener_->waiting() == 2; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return guard_->openConnections() == 2; }, 10s));
}

TEST_F(RequestListenerTest, SilentConnectionsCloseAtTheHeadDeadlineAndKeepTheirPeersShare) {
    ConnectionLimits limits;
    limits.headDeadline = 300ms;
    limits.perPeer = 2;
    limits.refusals = std::make_shared<quorbal::Engine::Test::RefusalLog>(60s);
    useLimits(limits);
    const int before = threadCount();
    startListener(1, 2);
    const std::string refusal = "Refused a connection from 127.0.0.2 (503): it holds its share of connections;";
    const std::size_t refusedBefore = linesStartingWith(refusal);
    const std::size_t lateBefore = linesStartingWith("Request head from 127.0.0.2:");
    auto first = silentFrom("127.0.0.2");
    auto second = silentFrom("127.0.0.2");
    // The peer's share is taken by its silent connections: a third one is refused at once.
    auto third = connectFrom("127.0.0.2", port_);
    EXPECT_EQ(quorbal::Testing::parseHttpReply([&] {
                  third.setReceiveTimeout(Poco::Timespan(10, 0));
                  std::string raw;
                  char buffer[512];
                  for (int n; (n = third.receiveBytes(buffer, sizeof buffer)) > 0;) raw.append(buffer, n);
                  return raw;
              }())
                  .status,
              503);
    EXPECT_EQ(linesStartingWith(refusal), refusedBefore + 1);
    EXPECT_EQ(exchangeOn(*std::make_unique<Poco::Net::StreamSocket>(connectFrom("127.0.0.3", port_)), kRequest, 10).body,
              "GET /a");
    // The deadline ends them without a reply, each with its line, and the room and the share are free again.
    EXPECT_TRUE(closedWithoutReply(first));
    EXPECT_TRUE(closedWithoutReply(second));
    EXPECT_TRUE(waitUntil([&] { return linesStartingWith("Request head from 127.0.0.2:") == lateBefore + 2; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return listener_->waiting() == 0 && guard_->openConnections() == 0; }, 10s));
    EXPECT_EQ(exchangeOn(*std::make_unique<Poco::Net::StreamSocket>(connectFrom("127.0.0.2", port_)), kRequest, 10).body,
              "GET /a");
    // With none left waiting, the room's thread ends like an idle one of the pool.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == before + 1; }, 10s, 50ms))
        << "threads before " << before << ", now " << threadCount();
}

TEST_F(RequestListenerTest, AFullWaitingRoomClosesTheConnectionThatWaitedLongest) {
    startListener(1, 2, 2);
    auto oldest = silentFrom("127.0.0.2");
    auto next = silentFrom("127.0.0.3");
    auto newest = connectFrom("127.0.0.4", port_);
    EXPECT_TRUE(closedWithoutReply(oldest));
    EXPECT_TRUE(waitUntil([&] { return guard_->openConnections() == 2; }, 10s));
    EXPECT_EQ(listener_->waiting(), 2u);
    EXPECT_EQ(exchangeOn(newest, kRequest, 10).body, "GET /a");
    EXPECT_EQ(exchangeOn(next, kRequest, 10).body, "GET /a");
}
