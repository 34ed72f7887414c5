/*
 * Checks that the server both answers on the IPv6 loopback and holds its port there, by sending a
 * request to ::1 and then trying to bind the same port. Systems without that loopback skip the
 * test.
 */
#include <string>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "camera_server_fixture.h"

namespace quorbal::Testing {
namespace {

// Tries a real bind; port 0 lets the system pick a free one, so a failure does not come from a
// port in use.
bool systemHasIpv6Loopback() {
    try {
        Poco::Net::ServerSocket probe;
        probe.bind6(Poco::Net::SocketAddress("::1", 0), false, false, true);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

class LoopbackV6 : public CameraServerFixture {};

TEST_F(LoopbackV6, TheAgentAnswersOnTheIpv6LoopbackSoNoOtherProgramCanHoldItsPortThere) {
    if (!systemHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this system";
    const std::string port = std::to_string(server_->boundPort());
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("::1", server_->boundPort()));
    const auto reply = exchangeOn(
        client, "GET /api/agent/status HTTP/1.1\r\nHost: [::1]:" + port + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("code":0)"), std::string::npos) << reply.body;

    Poco::Net::ServerSocket other;
    // Address and port reuse are off and the socket is IPv6 only, so the clash comes from the
    // server's own hold on ::1.
    EXPECT_THROW(other.bind6(Poco::Net::SocketAddress("::1", server_->boundPort()), false, false, true),
                 Poco::Net::NetException);
}

}  // namespace
}  // namespace quorbal::Testing
