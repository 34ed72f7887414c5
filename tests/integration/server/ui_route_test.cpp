/*
 * Fetches the embedded page files over HTTP and compares them with what findUiAsset() holds, so
 * the expected bytes, types and lengths follow the assets when these change. The remaining tests
 * cover HEAD and the requests that must end in 404. The fixture starts a new server for each test
 * and keeps its port for the requests.
 */
#include <gtest/gtest.h>

#include <memory>

#include "data_folders.h"
#include "http_exchange.h"
#include "server.h"
#include "ui_assets.h"

using quorbal::Engine::Test::Server;
using quorbal::Engine::Ui::findUiAsset;
using quorbal::Testing::httpRequest;

namespace {

class UiRoute : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<Server>(0, quorbal::getDatabasePath());
        server_->start();
        // Read after start(), because port 0 leaves the choice to the system.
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

TEST_F(UiRoute, PageFilesAreServedWithTheirTypesAndLength) {
    struct Row {
        const char* target;
        const char* file;
    };
    // Three targets lead to the same page, and /ui without its slash is answered directly instead
    // of by a redirect. The query in the last row plays no part in finding the file.
    const std::vector<Row> rows = {
        {"/ui/", "index.html"},
        {"/ui", "index.html"},
        {"/ui/index.html", "index.html"},
        {"/ui/app.js", "app.js"},
        {"/ui/style.css", "style.css"},
        {"/ui/app.js?v=2", "app.js"},
    };
    for (const auto& row : rows) {
        const auto reply = httpRequest(port_, "GET", row.target);
        const auto* asset = findUiAsset(row.file);
        // Ends the test if the name is unknown, since the lines below use the pointer.
        ASSERT_NE(asset, nullptr) << "case: " << row.target;
        EXPECT_EQ(reply.status, 200) << "case: " << row.target;
        EXPECT_EQ(reply.header("Content-Type"), asset->contentType) << "case: " << row.target;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(asset->bytes.size())) << "case: " << row.target;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << "case: " << row.target;
        // Looks for one directive only, so the rest of the policy can change without breaking this
        // test.
        EXPECT_NE(reply.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos)
            << "case: " << row.target;
        EXPECT_EQ(reply.body, asset->bytes) << "case: " << row.target;
    }
}

TEST_F(UiRoute, HeadGivesTheHeadersWithoutTheBody) {
    const auto reply = httpRequest(port_, "HEAD", "/ui/app.js");
    EXPECT_EQ(reply.status, 200);
    // The length is that of the body a GET would return, although none is sent.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(findUiAsset("app.js")->bytes.size()));
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(UiRoute, OtherMethodsAndUnknownFilesAreNotFound) {
    struct Row {
        const char* method;
        const char* target;
    };
    // Names are matched exactly: another case, a subfolder or an encoded slash finds nothing.
    // Known files asked for with another method give 404 too, not 405.
    const std::vector<Row> rows = {
        {"POST", "/ui/"},
        {"PUT", "/ui/app.js"},
        {"GET", "/ui/missing.js"},
        {"GET", "/ui/a/app.js"},
        {"GET", "/ui/..%2Fserver.cpp"},
        {"GET", "/UI/"},
        {"GET", "/"},
    };
    for (const auto& row : rows) {
        const auto reply = httpRequest(port_, row.method, row.target);
        const std::string name = std::string(row.method) + " " + row.target;
        EXPECT_EQ(reply.status, 404) << "case: " << name;
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream") << "case: " << name;
        EXPECT_TRUE(reply.body.empty()) << "case: " << name;
    }
}
