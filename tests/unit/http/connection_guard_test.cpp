#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "connection_guard.h"
#include "http_exchange.h"

using quorbal::Engine::Test::ConnectionGuard;
using quorbal::Engine::Test::ConnectionLimits;
using quorbal::Testing::connectFrom;

namespace {

// Connections from chosen loopback addresses, as the server side sees them.
class Connections {
public:
    Connections() : listening_(Poco::Net::SocketAddress("127.0.0.1", 0), 64) {}

    Poco::Net::StreamSocket from(const std::string& address) {
        clients_.push_back(connectFrom(address, listening_.address().port()));
        return listening_.acceptConnection();
    }

private:
    Poco::Net::ServerSocket listening_;
    std::vector<Poco::Net::StreamSocket> clients_;
};

}  // namespace

TEST(ConnectionGuard, OtherHostsShareWhatThisPcDoesNotKeepAndEachHasASmallShare) {
    ConnectionLimits limits;
    limits.perPeer = 16;
    limits.perRemotePeer = 2;
    limits.remoteConnections = 3;
    // 127.0.0.1 plays this PC; the other loopback addresses play hosts of the shop's network.
    limits.isLocal = [](const Poco::Net::IPAddress& peer) { return peer.toString() == "127.0.0.1"; };
    ConnectionGuard guard(limits);
    Connections connections;
    struct Row {
        const char* peer;
        bool admitted;
        const char* why;
    };
    const Row rows[] = {
        {"127.0.0.2", true, "a first host"},
        {"127.0.0.2", true, "within its share"},
        {"127.0.0.2", false, "past its share of two"},
        {"127.0.0.3", true, "a second host: three held by other hosts"},
        {"127.0.0.4", false, "other hosts hold their whole share"},
        {"127.0.0.1", true, "this PC keeps the rest"},
        {"127.0.0.1", true, "this PC keeps the rest"},
        {"127.0.0.1", true, "this PC keeps the rest"},
        {"127.0.0.1", true, "this PC keeps the rest"},
    };
    std::vector<Poco::Net::StreamSocket> sockets;
    std::vector<std::unique_ptr<ConnectionGuard::Watch>> watches;
    for (const auto& row : rows) {
        sockets.push_back(connections.from(row.peer));
        watches.push_back(std::make_unique<ConnectionGuard::Watch>(guard, sockets.back()));
        EXPECT_EQ(watches.back()->admitted(), row.admitted) << "case: " << row.peer << ", " << row.why;
    }
    EXPECT_EQ(guard.openConnections(), 7u);

    // A host's connection that ends gives its place back, to the hosts' share as well.
    watches.front().reset();
    sockets.push_back(connections.from("127.0.0.4"));
    EXPECT_TRUE(ConnectionGuard::Watch(guard, sockets.back()).admitted());
}
