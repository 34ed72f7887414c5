#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "log_reader.h"

namespace quorbal::Testing {
namespace {

const char* const kOk = R"({"code":0})";

class RequestFraming : public CameraServerFixture {};

TEST_F(RequestFraming, ABodyFramedTwiceIs400AndNothingBehindItIsServed) {
    camera_.on("POST", "/api/reboot", ScriptedReply{200, "", "application/json", kOk, {}});
    const std::string setConfig = "POST /api/agent/set_config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string body = R"({"device_port":"1"})";
    // A second request hidden where one reading of the framing sees the body's end.
    const std::string hidden = "POST /api/reboot HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // The body is 19 bytes long, the same number as in the "+19" row: there the value is right and
    // the sign alone makes it no number.
    const std::string lengthOfBody = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // In the first row the chunked reading ends at the zero chunk, while the length reading takes
    // 19 bytes: the 5 of that chunk and 14 of the hidden request. In the third row the lengths are
    // 19 and 19 + 65 = 84, so the hidden request is either a new request or part of the body.
    const struct {
        const char* name;
        std::string request;
    } rows[] = {
        {"a length and chunked", setConfig + lengthOfBody + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden},
        {"chunked and a length", setConfig + "Transfer-Encoding: chunked\r\n" + lengthOfBody + "\r\n" + body + hidden},
        {"two different lengths", setConfig + lengthOfBody + "Content-Length: " +
                                      std::to_string(body.size() + hidden.size()) + "\r\n\r\n" + body + hidden},
        {"a list of lengths", setConfig + "Content-Length: " + std::to_string(body.size()) + ", " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body},
        {"a length that is no number", setConfig + "Content-Length: +19\r\n\r\n" + body},
    };
    // Read first, because the refused bodies would change this very setting if one of them were
    // applied.
    const std::string before = call("POST", "/api/agent/get_config", R"({"keys":["device_port"]})").body;
    for (const auto& row : rows) {
        const auto reply = rawExchange(server_->boundPort(), row.request, 10);
        EXPECT_EQ(reply.status, 400) << "case: " << row.name;
        EXPECT_TRUE(reply.body.empty()) << "case: " << row.name;
    }
    EXPECT_EQ(camera_.requestCount(), 0u);
    EXPECT_EQ(call("POST", "/api/agent/get_config", R"({"keys":["device_port"]})").body, before);
    EXPECT_TRUE(logContains("Refused POST /api/agent/set_config from 127.0.0.1: its body is framed twice "
                            "(Content-Length with Transfer-Encoding, or differing lengths);"));

    // The same length twice is one framing.
    const auto same = rawExchange(server_->boundPort(),
                                  "POST /api/agent/get_config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
                                  10);
    EXPECT_EQ(same.status, 200);
}

TEST_F(RequestFraming, AnAbsoluteFormTargetIsCheckedByItsAuthority) {
    const std::string port = std::to_string(server_->boundPort());
    // Host names the station itself here, yet the authority in the target differs from it and
    // decides: the reply is 403.
    const auto rebound = rawExchange(server_->boundPort(),
                                     "GET http://attacker.example:" + port +
                                         "/api/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                     10);
    EXPECT_EQ(rebound.status, 403);
    EXPECT_TRUE(logContains("Refused GET http://attacker.example:" + port + "/api/agent/status from 127.0.0.1: Host "
                            "attacker.example:" + port + " is no address or allowed name of this station;"));
    // HTTP/1.0 does not require Host, so the target is the one place where a host is named.
    const auto old = rawExchange(server_->boundPort(),
                                 "GET http://attacker.example:" + port + "/api/agent/status HTTP/1.0\r\n\r\n", 10);
    EXPECT_EQ(old.status, 403) << "HTTP/1.0 without Host";
    // The same form with the station's own address gets 200, so the form itself is not what is
    // refused.
    const auto own = rawExchange(server_->boundPort(),
                                 "GET http://127.0.0.1:" + port + "/api/agent/status HTTP/1.0\r\n\r\n", 10);
    EXPECT_EQ(own.status, 200);
}

TEST_F(RequestFraming, TheDaysLogStaysUnderItsCapUnderAFloodOfLongTargets) {
    ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"log_day_max_mb":1})").body, R"({"code":0,"data":null})");
    const std::string path = todayLogPath();
    // Long, within what the library takes for a target.
    const std::string target = "/nowhere/" + std::string(12 * 1024, 'x');
    // 4 clients, each as many 404s as put a little over a MiB of lines into the log.
    std::vector<std::thread> clients;
    // Together 4800 requests. The cut line checked below has 24 + 256 + 18 = 298 characters, so
    // these lines alone would come to 1430400, past the cap of 1048576.
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([this, &target] {
            for (int i = 0; i < 1200; ++i) httpRequest(server_->boundPort(), "GET", target);
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_LE(std::filesystem::file_size(path), std::uintmax_t{1} << 20);
    EXPECT_EQ(logCount("Today's log reached its cap of 1 MiB: further lines of the day are counted, not written;"), 1u);
    size_t cutTargets = 0;
    for (const auto& message : logMessages())
        if (message == "Incoming GET request to " + target.substr(0, 256) + "... (" + std::to_string(target.size()) +
                           " bytes);")
            ++cutTargets;
    // Lines past the cap are not written, so the count is held against a floor and not against
    // 4800.
    EXPECT_GT(cutTargets, 100u) << "each target is logged cut, with its length";
}

}  // namespace
}  // namespace quorbal::Testing
