/*
 * Writes lines through the logger of the test's own process and reads them back over HTTP, as the
 * server logs to the same place. Checked are the order (newest last), the cap of 200 lines, the
 * filter by level and the answers to an unknown level and a wrong method.
 */
#include <string>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "log_holder.h"

namespace quorbal::Testing {
namespace {

// Throws on malformed JSON or when the top value is no object, which fails the calling test.
Poco::JSON::Object::Ptr parsed(const std::string& body) {
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

using LogRoute = CameraServerFixture;

// The page's log panel reads what the agent wrote last, filtered by level, and never more than 200.
TEST_F(LogRoute, TheLastLinesOfTodaysLogFilteredByLevel) {
    auto logger = LogHolder::instance().logger();
    // With 230 lines the cap is passed by this test alone, whatever the log held before.
    for (int i = 0; i < 230; ++i) logger->info("log route line {};", i);
    logger->warn("log route warning;");
    logger->error("log route error;");

    const auto all = parsed(call("GET", "/api/agent/log").body);
    ASSERT_EQ(all->getValue<int>("code"), 0);
    const auto data = all->getObject("data");
    EXPECT_EQ(data->getValue<std::string>("file").rfind("sightra_", 0), 0u);
    EXPECT_TRUE(data->isNull("level"));
    const auto lines = data->getArray("lines");
    ASSERT_EQ(lines->size(), 200u);
    // The request itself is the newest line.
    EXPECT_EQ(lines->getObject(199)->getValue<std::string>("text"), "Incoming GET request to /api/agent/log;");
    // Counting back from the request at 199: the error is 198, the warning 197 and the last of the
    // numbered lines, 229, is 196.
    EXPECT_EQ(lines->getObject(198)->getValue<std::string>("text"), "log route error;");
    EXPECT_EQ(lines->getObject(198)->getValue<std::string>("level"), "error");
    EXPECT_EQ(lines->getObject(197)->getValue<std::string>("level"), "warning");
    EXPECT_EQ(lines->getObject(196)->getValue<std::string>("text"), "log route line 229;");
    EXPECT_FALSE(lines->getObject(0)->getValue<std::string>("time").empty());

    const auto errors = parsed(call("GET", "/api/agent/log?level=warning").body)->getObject("data");
    EXPECT_EQ(errors->getValue<std::string>("level"), "warning");
    const auto severe = errors->getArray("lines");
    // A lower bound, since the log may hold severe lines from elsewhere.
    ASSERT_GE(severe->size(), 2u);
    for (std::size_t i = 0; i < severe->size(); ++i) {
        const std::string level = severe->getObject(static_cast<unsigned>(i))->getValue<std::string>("level");
        EXPECT_TRUE(level == "warning" || level == "error" || level == "critical") << level;
    }
    // The filter drops the line of this request itself, so the error is now the last one.
    EXPECT_EQ(severe->getObject(static_cast<unsigned>(severe->size() - 1))->getValue<std::string>("text"),
              "log route error;");

    // An unknown level is refused with a code, not answered with the unfiltered lines.
    EXPECT_EQ(call("GET", "/api/agent/log?level=loud").body, R"({"code":-6200,"data":null})");
    EXPECT_EQ(call("POST", "/api/agent/log").status, 404);
}

}  // namespace
}  // namespace quorbal::Testing
