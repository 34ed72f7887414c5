/*
 * Checks that the technician's page is served to this PC, refused to another host, and served to
 * that host once it is allowed. A network namespace plays the other host: fromPeer() sends a
 * request from inside it, while httpRequest() sends one from the test's own side. Both reach the
 * same server, so only the origin of the request differs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include "data_folders.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "peer_namespace.h"
#include "server.h"

using quorbal::Engine::Test::Server;
using quorbal::Testing::httpRequest;
using quorbal::Testing::PeerNamespace;

namespace {

struct PeerReply {
    int status = 0;
    std::string body;
};

// The technician's page asked for from a host on another network: a namespace of the test's own.
class UiPeer : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, but GoogleTest still calls TearDown.
    void SetUp() override {
        const std::string reason = PeerNamespace::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << "needs a network namespace of its own: " << reason;
        peer_ = std::make_unique<PeerNamespace>();
        // Port 0 lets the system choose a free port, which boundPort() then reports.
        server_ = std::make_unique<Server>(0, quorbal::getDatabasePath());
        server_->start();
    }
    void TearDown() override {
        // Both pointers are still null after a skip. Otherwise the server goes first, while the
        // link it was reached over still exists.
        if (server_) server_->stop();
        server_.reset();
        peer_.reset();
    }

    // GET as the host in the namespace sends it, to this PC's address on the shared link.
    PeerReply fromPeer(const std::string& target) {
        PeerReply reply;
        // The lambda fills reply by reference, so run() has to finish it before the return below.
        peer_->run([&] {
            Poco::Net::HTTPClientSession session(peer_->localAddress(), server_->boundPort());
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            auto& body = session.receiveResponse(response);
            reply.status = response.getStatus();
            std::ostringstream text;
            Poco::StreamCopier::copyStream(body, text);
            reply.body = text.str();
        });
        return reply;
    }

    std::unique_ptr<PeerNamespace> peer_;
    std::unique_ptr<Server> server_;
};

}  // namespace

TEST_F(UiPeer, AHostOffThisPcIsRefusedThePageAndAnAllowedHostGetsIt) {
    // The missing file gets 403 like the others, so a refused host cannot learn which files exist.
    for (const char* target : {"/ui/", "/ui/app.js", "/ui/missing.js"}) {
        const auto reply = fromPeer(target);
        EXPECT_EQ(reply.status, 403) << "case: " << target;
        EXPECT_NE(reply.body.find("Not from this computer"), std::string::npos) << "case: " << target;
        EXPECT_EQ(reply.body.find("app.js"), std::string::npos) << "case: " << target << ": nothing of the page";
        const std::string refusal = std::string("Refused GET ") + target + " from " + peer_->peerAddress() + ":";
        size_t refusals = 0;
        // Counts the log lines that begin with the refusal. The text " from " after the target
        // keeps "/ui/" from matching the line for "/ui/app.js", and the closing colon keeps one
        // address from matching a longer one.
        for (const auto& message : quorbal::Testing::logMessages()) refusals += message.rfind(refusal, 0) == 0;
        EXPECT_EQ(refusals, 1u) << "case: " << target;
    }
    EXPECT_EQ(httpRequest(server_->boundPort(), "GET", "/ui/").status, 200) << "this PC is served";

    // The same running server must take up the new host list, since nothing restarts it before the
    // next request.
    const auto allowed = httpRequest(server_->boundPort(), "POST", "/api/agent/set_config",
                                     R"({"admin_allowed_hosts":")" + peer_->peerAddress() + R"("})", "application/json");
    ASSERT_EQ(allowed.body, R"({"code":0,"data":null})");
    const auto page = fromPeer("/ui/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
}
