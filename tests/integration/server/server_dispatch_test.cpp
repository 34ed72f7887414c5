#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>

#include "data_folders.h"
#include "http_exchange.h"
#include "log_reader.h"
#include "server.h"
#include "temp_home.h"
#include "ui_assets.h"

using quorbal::Engine::Test::Server;
using quorbal::Engine::Ui::findUiAsset;
using quorbal::Testing::httpRequest;
using quorbal::Testing::rawExchange;

namespace {

class ServerDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so the real number has to be asked from the
        // server afterwards.
        server_ = std::make_unique<Server>(0, quorbal::getDatabasePath());
        server_->start();
        port_ = server_->boundPort();
    }
    void TearDown() override {
        server_->stop();
        server_.reset();
    }

    std::unique_ptr<Server> server_;
    unsigned short port_ = 0;
};

}  // namespace

TEST_F(ServerDispatch, UnroutedRequestsGetAnEmpty404WithoutFraming) {
    struct Row {
        const char* method;
        const char* target;
    };
    const std::vector<Row> rows = {
        {"GET", "/api"},
        {"POST", "/api/agent"},
        {"GET", "/api/monitoring"},
        {"GET", "/index.html"},
        {"GET", "/download"},
        {"PUT", "/api/other/thing"},
        {"GET", "/api/monitoring/devices/1/2/3"},
        {"DELETE", "/static/x/y"},
        // not the technician's page, whose lost addresses answer a page (below)
        {"GET", "/UI/"},
    };
    for (const auto& row : rows) {
        const auto reply = httpRequest(port_, row.method, row.target);
        const std::string name = std::string(row.method) + " " + row.target;
        EXPECT_EQ(reply.status, 404) << "case: " << name;
        EXPECT_EQ(reply.reason, "Not Found") << "case: " << name;
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream") << "case: " << name;
        EXPECT_EQ(Poco::toLower(reply.header("Connection")), "close") << "case: " << name;
        EXPECT_FALSE(reply.hasHeader("Content-Length")) << "case: " << name;
        EXPECT_FALSE(reply.hasHeader("Transfer-Encoding")) << "case: " << name;
        EXPECT_TRUE(reply.body.empty()) << "case: " << name;
    }
}

TEST_F(ServerDispatch, EveryRequestIsLoggedWithMethodAndUri) {
    httpRequest(port_, "PATCH", "/nowhere?x=1");
    // The query is part of the logged address, although it plays no role in choosing a route.
    EXPECT_TRUE(quorbal::Testing::logContains("Incoming PATCH request to /nowhere?x=1;"));
}

TEST_F(ServerDispatch, MalformedEscapeIsAnswered500WithoutBody) {
    // "zz" are not hexadecimal digits, so the escape cannot be decoded; the expected answer is 500
    // and not the 404 of an unknown path.
    const auto reply = httpRequest(port_, "GET", "/api/%zz");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.reason, "Internal Server Error");
    EXPECT_TRUE(reply.body.empty());
    // Unframed like every reply: no length, the connection closes after it.
    EXPECT_FALSE(reply.hasHeader("Content-Length"));
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(Poco::toLower(reply.header("Connection")), "close");
}

TEST_F(ServerDispatch, AMisreadRequestLineIsAnswered400WithAProperStatusLine) {
    // The first request has no method before its path, the second names the version HTTP/9, and
    // the third has no version at all.
    const std::vector<std::string> requests = {
        " /api/set_time HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
        "GET /api/get_calib HTTP/9\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /api/get_calib\r\nHost: 127.0.0.1\r\n\r\n",
    };
    for (const auto& request : requests) {
        const auto reply = rawExchange(port_, request, 10);
        // The reply names HTTP/1.1 even where the request gave another version or none.
        EXPECT_EQ(reply.version, "HTTP/1.1") << "case: " << request;
        EXPECT_EQ(reply.status, 400) << "case: " << request;
        EXPECT_EQ(reply.reason, "Bad Request") << "case: " << request;
        EXPECT_TRUE(reply.body.empty()) << "case: " << request;
    }
    // In the first request the path stands where the method belongs; it must not be logged as if
    // it were one.
    EXPECT_FALSE(quorbal::Testing::logContains("Incoming /api/set_time request"));
}

TEST_F(ServerDispatch, LargeBodiesAndEarlyClosesLeaveTheServerServing) {
    // 3 MiB sent to an address without a handler: the client must still receive its 404.
    const std::string big(3 * 1024 * 1024, 'x');
    EXPECT_EQ(httpRequest(port_, "POST", "/nowhere", big, "text/plain").status, 404);

    // A client that announces a body and leaves mid-way.
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port_));
        // 100000 bytes are announced and 3 are sent before the close, so the other 99997 never
        // arrive.
        const std::string partial = "POST /api/x/y HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc";
        socket.sendBytes(partial.data(), static_cast<int>(partial.size()));
        socket.close();
    }
    // Garbage instead of a request line.
    rawExchange(port_, "\x01\x02 not http at all\r\n\r\n", 5);

    // This is the real check for the two broken exchanges above, whose own outcome is ignored.
    EXPECT_EQ(httpRequest(port_, "GET", "/still/alive").status, 404);
}

TEST_F(ServerDispatch, ConcurrentRequestsAreAllAnswered) {
    // Four peers of ten clients each: one peer alone beyond its share of connections would rightly be
    // answered 503 whenever the server is slow enough for more than that many to overlap.
    std::vector<std::thread> clients;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<int> statuses(40, 0);
    for (size_t i = 0; i < statuses.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        clients.emplace_back([this, i, &statuses] {
            auto socket = quorbal::Testing::connectFrom("127.0.0." + std::to_string(1 + i % 4), port_);
            const std::string request =
                "GET /x/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            statuses[i] = quorbal::Testing::exchangeOn(socket, request, 30).status;
        });
    }
    // All threads must have ended before statuses is read or goes out of scope.
    for (auto& client : clients) client.join();
    for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 404) << "request " << i;
}

TEST(ServerLifecycle, TakenPortFailsTheConstructorAndStopLogsEachTime) {
    Server first(0, quorbal::getDatabasePath());
    EXPECT_THROW(Server(first.boundPort(), quorbal::getDatabasePath()), quorbal::Engine::Test::PortUnavailable);

    {
        Server second(0, quorbal::getDatabasePath());
        second.start();
        second.stop();
    }
    EXPECT_EQ(quorbal::Testing::logCount("Server stopped;"), 2u);
}

TEST(ServerLifecycle, WhatACrashLeftInTheTemporaryFolderIsRemovedAtStart) {
    const std::string folder = quorbal::getTemporaryFolder();
    quorbal::Testing::writeFile(folder + "config_export_1.json", R"({"file_storage_service_password":"pw"})");
    std::filesystem::create_directories(folder + "unpacked/inner");
    quorbal::Testing::writeFile(folder + "unpacked/inner/part.bin", "x");
    // start is not called, so the clean-up has to happen in the constructor.
    Server server(0, quorbal::getDatabasePath());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // Only top-level entries count: the export file and "unpacked" make 2, while "inner" and
    // "part.bin" go with their parent.
    EXPECT_EQ(quorbal::Testing::logCount("Removed 2 leftover entries from the temporary folder;"), 1u);
}

TEST_F(ServerDispatch, UiPageFilesAreServedWithTheirTypesAndLength) {
    struct Row {
        const char* target;
        const char* file;
    };
    const std::vector<Row> rows = {
        {"/ui/", "index.html"},
        {"/ui/index.html", "index.html"},
        {"/ui/app.js", "app.js"},
        {"/ui/style.css", "style.css"},
        {"/ui/app.js?v=2", "app.js"},
    };
    for (const auto& row : rows) {
        const auto reply = httpRequest(port_, "GET", row.target);
        const auto* asset = findUiAsset(row.file);
        ASSERT_NE(asset, nullptr) << "case: " << row.target;
        EXPECT_EQ(reply.status, 200) << "case: " << row.target;
        EXPECT_EQ(reply.header("Content-Type"), asset->contentType) << "case: " << row.target;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(asset->bytes.size())) << "case: " << row.target;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << "case: " << row.target;
        EXPECT_NE(reply.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos)
            << "case: " << row.target;
        EXPECT_EQ(reply.body, asset->bytes) << "case: " << row.target;
    }
}

// A browser sent to the station's address lands on the page; one lost under /ui/ is told so in a
// page, while API clients keep their empty replies.
TEST_F(ServerDispatch, ThePageAddressesRedirectOrSayWhyInAPage) {
    for (const char* target : {"/", "/ui", "/?from=tray", "/ui?x=1"}) {
        const auto reply = httpRequest(port_, "GET", target);
        EXPECT_EQ(reply.status, 302) << "case: " << target;
        EXPECT_EQ(reply.header("Location"), "/ui/") << "case: " << target;
        EXPECT_EQ(httpRequest(port_, "HEAD", target).status, 302) << "case: " << target;
    }
    const struct {
        const char* method;
        const char* target;
    } missing[] = {{"GET", "/ui/missing.js"}, {"GET", "/ui/a/app.js"}, {"POST", "/ui/"},
                   {"PUT", "/ui/app.js"},   {"GET", "/ui/..%2Fserver.cpp"}, {"GET", "/ui/%2e%2e/server.db"}};
    for (const auto& row : missing) {
        const auto reply = httpRequest(port_, row.method, row.target, "{}", "application/json");
        EXPECT_EQ(reply.status, 404) << "case: " << row.target;
        EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << "case: " << row.target;
        EXPECT_NE(reply.body.find("No such page"), std::string::npos) << "case: " << row.target;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size())) << "case: " << row.target;
    }
    for (const char* target : {"/api/nope/deeper/still", "/uix", "/download"}) {
        const auto reply = httpRequest(port_, "GET", target);
        EXPECT_EQ(reply.status, 404) << "case: " << target;
        EXPECT_TRUE(reply.body.empty()) << "case: " << target;
    }
    EXPECT_EQ(httpRequest(port_, "POST", "/", "{}", "application/json").status, 404) << "only reading is redirected";
}

TEST_F(ServerDispatch, UiHeadGivesTheHeadersWithoutTheBody) {
    const auto reply = httpRequest(port_, "HEAD", "/ui/app.js");
    EXPECT_EQ(reply.status, 200);
    // HEAD announces the length that a GET would deliver, although no body follows.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(findUiAsset("app.js")->bytes.size()));
    EXPECT_TRUE(reply.body.empty());
}
