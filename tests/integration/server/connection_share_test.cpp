/*
 * Drives the server over raw sockets from several loopback addresses and checks which connections
 * it serves, keeps or ends. Each test starts the server itself, from patient timings with at most
 * the one under test changed, so that an observed close can be put down to that one setting.
 * Connections meant to stay open are read by Content-Length; the tests for a close read until the
 * stream ends. Log lines and the scripted camera's request count tell a test when the server has
 * reached the wanted state, before it goes on to its next step.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "log_reader.h"
#include "sanitized_build.h"
#include "timed_server_fixture.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kOk = R"({"code":0})";
// A route whose reply carries its length, so that the connection may stay open after it.
const std::string kKeptAlive = "GET /api/agent/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kClosing = "GET /api/agent/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Reads one reply that carries a Content-Length, leaving the connection open; its head.
std::string readOneReply(Poco::Net::StreamSocket& socket) {
    // A server that falls silent ends the wait with a timeout exception, which fails the test
    // instead of hanging it.
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    std::string raw;
    char buffer[8192];
    for (;;) {
        // Searched from the start after each read, because the blank line may be split between two
        // reads.
        const auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = raw.find("Content-Length: ");
            // The 16 is the length of "Content-Length: " and the 4 that of the blank line. With
            // "HTTP/1.1 200 OK", then "Content-Length: 10", at is 17 and end is 35: the number is
            // the 2 characters from 33, and the reply is whole at 35 + 4 + 10 = 49 bytes. The test
            // against end keeps a match inside the body from being taken for the header.
            if (at != std::string::npos && at < end &&
                raw.size() >= end + 4 + std::stoul(raw.substr(at + 16, raw.find("\r\n", at) - at - 16)))
                return raw.substr(0, end);
        }
        const int count = socket.receiveBytes(buffer, sizeof buffer);
        // The server closed early: the caller gets whatever came, and its check of the status line
        // decides.
        if (count <= 0) return raw;
        raw.append(buffer, count);
    }
}

// True when the server closed the connection (without a reply, or after the one it owed).
bool closedByServer(Poco::Net::StreamSocket& socket) {
    // The limit holds for each read, not for the whole drain.
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    char buffer[4096];
    try {
        // Drops the bytes of a reply still owed, to get to the end of the stream.
        while (socket.receiveBytes(buffer, sizeof buffer) > 0) {
        }
        return true;
    } catch (const Poco::Net::ConnectionResetException&) {
        // A close that leaves unread bytes behind can reach the client as a reset, so this counts
        // as closed too.
        return true;
    } catch (const Poco::TimeoutException&) {
        return false;
    }
}

class PeerShares : public TimedServerFixture {
protected:
    // Deadlines that never end a connection of the test on their own.
    static Engine::Test::ServerTimings patientTimings() {
        // Both 60 s deadlines outlast the 30 s that closedByServer waits, so a close it sees has
        // another cause. The other timings keep their defaults.
        Engine::Test::ServerTimings timings;
        timings.requestDeadline = 60s;
        timings.headDeadline = 60s;
        return timings;
    }
};

TEST_F(PeerShares, IdleKeptAliveConnectionsOfTwoPeersLeaveAThirdServedAtOnce) {
    startServer(patientTimings());
    std::vector<Poco::Net::StreamSocket> idle;
    for (const char* peer : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 16; ++i) {
            // The vector owns the sockets, which keeps all 32 connections open until the test
            // ends.
            idle.push_back(connectFrom(peer, port()));
            idle.back().sendBytes(kKeptAlive.data(), static_cast<int>(kKeptAlive.size()));
            const std::string head = readOneReply(idle.back());
            ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
            // A connection the server meant to close would hold no place, and the test would then
            // show nothing.
            ASSERT_EQ(head.find("Connection: close"), std::string::npos) << "kept alive: " << head;
        }
    }
    // Taken before connecting, so that time spent waiting to be accepted counts as well.
    const auto started = Clock::now();
    auto third = connectFrom("127.0.0.4", port());
    const auto reply = exchangeOn(third, kClosing);
    const auto waited = Clock::now() - started;
    EXPECT_EQ(reply.status, 200);
    // Starved, it waits for the 30 s deadline; served at once it takes a few milliseconds. The bound
    // leaves room for a busy machine: this is no speed test.
    EXPECT_LT(waited, kSanitizedBuild ? 3000ms : 1000ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
}

TEST_F(PeerShares, AnIdleKeptAliveConnectionEndsAtTheHeadDeadline) {
    Engine::Test::ServerTimings timings = patientTimings();
    // Shortens the head deadline alone; the request deadline stays at 60 s.
    timings.headDeadline = 300ms;
    startServer(timings);
    // The log may hold such lines already, so the test compares counts instead of expecting one
    // line.
    const size_t before = logCount("Incoming GET request to /api/agent/metrics;");
    auto client = connectFrom("127.0.0.2", port());
    client.sendBytes(kKeptAlive.data(), static_cast<int>(kKeptAlive.size()));
    ASSERT_EQ(readOneReply(client).rfind("HTTP/1.1 200", 0), 0u);
    // A next request that trickles in after some idle time has only what is left of the deadline.
    std::this_thread::sleep_for(200ms);
    // The head breaks off inside the Host header, so this request is never complete and must not
    // be logged as incoming; the count below grows by the first request alone.
    const std::string partial = "GET /api/agent/metrics HTTP/1.1\r\nHo";
    client.sendBytes(partial.data(), static_cast<int>(partial.size()));
    const auto sent = Clock::now();
    EXPECT_TRUE(closedByServer(client));
    // Far below the 60 s request deadline, so it is the head deadline that ended the connection.
    EXPECT_LT(Clock::now() - sent, 10s);
    EXPECT_EQ(logCount("Incoming GET request to /api/agent/metrics;"), before + 1);
}

TEST_F(PeerShares, AStopWaitsForTheRequestsBeingServedAndNotForClientsStillSending) {
    Engine::Test::ServerTimings timings = patientTimings();
    timings.stopGrace = 20s;
    startServer(timings);
    camera_.on("POST", "/api/set_time", ScriptedReply{200, "", "application/json", kOk, {}, 500});
    const std::string bodyPending = "Incoming POST request to /api/agent/set_config;";
    const size_t before = logCount(bodyPending);

    std::vector<Poco::Net::StreamSocket> unserved;
    // Two clients that never finish: one stops inside the head, the other sends a whole head that
    // announces 100 body bytes and then a single one.
    for (const std::string& bytes :
         {std::string("GET /api/get_calib HTTP/1.1\r\nHo"),
          std::string("POST /api/agent/set_config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{")}) {
        unserved.push_back(connectFrom("127.0.0.2", port()));
        unserved.back().sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    }
    // A third client has had its reply and sits idle on a kept-alive connection.
    unserved.push_back(connectFrom("127.0.0.3", port()));
    unserved.back().sendBytes(kKeptAlive.data(), static_cast<int>(kKeptAlive.size()));
    ASSERT_EQ(readOneReply(unserved.back()).rfind("HTTP/1.1 200", 0), 0u);
    // The log line shows that the server has read the head and is waiting for the body; without
    // this wait the stop could come before that state is reached.
    ASSERT_TRUE(waitUntil([&] { return logCount(bodyPending) == before + 1; }, 10s));

    HttpReply served;
    std::thread serving([&] { served = httpRequest(port(), "POST", "/api/set_time", R"({"sec":1,"usec":2})"); });
    // Once the camera has the request, the server is in the middle of serving it, which is the
    // moment the stop has to meet.
    ASSERT_TRUE(waitUntil([this] { return camera_.requestCount() == 1; }, 10s));
    const auto stopping = Clock::now();
    server_->stop();
    const auto stopped = Clock::now() - stopping;
    // The thread writes served, so it must be joined before the reply is read.
    serving.join();

    EXPECT_EQ(served.body, R"({"code":0,"data":null})") << "the request being served got its reply";
    // Waiting for the unfinished clients would use up the whole 20 s grace, as their own deadlines
    // are 60 s; half of it, 10 s, tells the two cases apart.
    EXPECT_LT(stopped, timings.stopGrace / 2) << "the stop waited for the clients still sending";
    for (auto& client : unserved) EXPECT_TRUE(closedByServer(client));
}

TEST_F(PeerShares, AReplyItsClientDoesNotTakeIsCutAtTheReplyDeadline) {
    Engine::Test::ServerTimings timings = patientTimings();
    timings.replyDeadline = 300ms;
    startServer(timings);
    // More than the socket buffers of both ends hold.
    camera_.on("POST", "/api/get_image",
               ScriptedReply{200, {}, "image/jpeg", std::string(std::size_t{32} << 20, 'j'), {}, 0, false});
    // Created without connecting, because the receive buffer has to be small before the connection
    // is set up to limit what the system takes in for the reader.
    Poco::Net::StreamSocket reader(Poco::Net::SocketAddress::IPv4);
    reader.setReceiveBufferSize(4096);
    reader.connect(Poco::Net::SocketAddress("127.0.0.1", port()));
    const std::string request = "GET /api/get_image HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    reader.sendBytes(request.data(), static_cast<int>(request.size()));
    // Matches the text on both sides of the client's port, which differs from run to run.
    const auto cut = [] {
        for (const auto& message : logMessages())
            if (message.rfind("Reply to 127.0.0.1:", 0) == 0 &&
                message.find(" was not taken in time; connection closed;") != std::string::npos)
                return true;
        return false;
    };
    // Nothing may be read before the cut is logged: closedByServer drains the socket, and that
    // would let the reply move on.
    EXPECT_TRUE(waitUntil(cut, 20s)) << "the reader that takes nothing is let go";
    EXPECT_TRUE(closedByServer(reader));
}

}  // namespace
}  // namespace quorbal::Testing
