#include "platform.h"

#include <cstdint>
#include <string>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

namespace {

// What a receive blocked in another thread ended with: bytes, an end, a time-out or another failure.
std::string receiveOutcome(Poco::Net::StreamSocket& socket) {
    char buffer[16];
    try {
        return "returned " + std::to_string(socket.receiveBytes(buffer, sizeof(buffer)));
    } catch (const Poco::TimeoutException&) {
        return "timed out";
    } catch (const Poco::Exception&) {
        return "failed";
    }
}

TEST(SocketInterrupt, AReceiveBlockedInAnotherThreadEndsWhenItsConnectionIsShutAndInterrupted) {
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", listener.address().port()));
    Poco::Net::StreamSocket served = listener.acceptConnection();
    // Far beyond the test: a receive that is not interrupted reports a time-out.
    served.setReceiveTimeout(Poco::Timespan(60, 0));
    std::string outcome;
    std::thread reader([&] { outcome = receiveOutcome(served); });
    // The client has sent nothing: the reader stays blocked until the interruption below, whenever
    // it enters the receive.
    client.setReceiveTimeout(Poco::Timespan(0, 200000));
    char none[1];
    EXPECT_THROW(client.receiveBytes(none, 1), Poco::TimeoutException);

    served.shutdown();
    quorbal::Platform::interruptBlockedCalls(static_cast<std::intptr_t>(served.impl()->sockfd()));
    reader.join();
    // Ended at once: as the end of the connection, or as a failed call.
    EXPECT_TRUE(outcome == "returned 0" || outcome == "failed") << outcome;
}

}  // namespace
