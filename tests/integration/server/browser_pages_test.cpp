/*
 * Sends requests to a running server as a web page would and checks which of them are let through,
 * by status, reply headers, log lines and what the camera peer recorded. `fromPage` writes the
 * request text by hand, so a test controls the Host, Origin and Sec-Fetch-Site lines; `call` does
 * the ordinary work around it, such as reading and changing settings. Refusals are paired with a
 * look at their effects: a setting is read before and after, or the camera's recorded requests are
 * counted. Settings and recorded requests carry on through a test, so the order of its steps
 * matters.
 */
#include <string>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "log_reader.h"

namespace quorbal::Testing {
namespace {

class BrowserPages : public CameraServerFixture {
protected:
    // A request as a browser sends it: the given extra header lines, a body and its type.
    HttpReply fromPage(const std::string& method, const std::string& target, const std::string& headers,
                       const std::string& body = {}, const std::string& contentType = {}) {
        // The caller's header lines go in untouched, which lets a test leave Host out or send it
        // twice. Each line passed in must bring its own CRLF, or it would run into the Connection
        // header.
        std::string request = method + " " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n";
        if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
        // A POST declares its length even when the body is empty, as `Content-Length: 0`. GET and
        // OPTIONS declare none, so callers must pass them an empty body.
        if (method != "GET" && method != "OPTIONS") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return rawExchange(server_->boundPort(), request + "\r\n" + body);
    }
    // The port is known only from the running server, so the line is built on demand: with port
    // 5000, `pos.example` gives `Host: pos.example:5000` and a CRLF.
    std::string hostLine(const std::string& name) const {
        return "Host: " + name + ":" + std::to_string(server_->boundPort()) + "\r\n";
    }
    // Reads the value back through the API, so it shows what a client would see. The key is pasted
    // into the JSON without escaping and must be a plain name.
    std::string setting(const std::string& key) {
        const auto reply = call("POST", "/api/agent/get_config", R"({"keys":[")" + key + R"("]})");
        return Testing::settingIn(reply.body, key);
    }
    // The value is sent as one JSON text, so a list is written with commas inside it. A failed
    // ASSERT_EQ leaves only this helper; the calling test goes on.
    void allow(const std::string& key, const std::string& value) {
        ASSERT_EQ(call("POST", "/api/agent/set_config", R"({")" + key + R"(":")" + value + R"("})").body,
                  R"({"code":0,"data":null})");
    }
    // Counts by path alone, whatever the method, over all requests the camera has recorded and not
    // yet cleared.
    std::size_t cameraCalls(const std::string& path) {
        std::size_t count = 0;
        for (const auto& request : camera_.requests()) count += request.path == path ? 1 : 0;
        return count;
    }
};

// The pointers refer to string literals. A route without a body uses an empty text and not
// nullptr, since `fromPage` turns the pointer into a std::string.
struct Route {
    const char* method;
    const char* target;
    const char* body;
};

// What a page reached through its own re-pointed name would read: settings, status, a customer's
// picture, the technician's page.
const std::vector<Route> kRebindingRoutes = {
    {"POST", "/api/agent/get_config", "{}"},
    {"GET", "/api/agent/status", ""},
    {"GET", "/api/get_image", ""},
    {"GET", "/ui/", ""},
};

// Runs the same four requests twice with the same Host, before and after the name is allowed, so
// the setting alone accounts for the change from 403 to 200.
TEST_F(BrowserPages, ARebindingNameIsRefusedUntilAllowed) {
    // The agent's picture route is a GET, but the camera is asked by POST. The picture is scripted
    // before the refusals, so a request that slipped through would find one and be counted.
    camera_.on("POST", "/api/get_image", ScriptedReply{200, {}, "image/jpeg", "JPEG-BYTES", {}, 0, false});
    const std::string rebound = hostLine("attacker.example");
    for (const auto& route : kRebindingRoutes) {
        const auto reply = fromPage(route.method, route.target, rebound, route.body, "application/json");
        EXPECT_EQ(reply.status, 403) << "case: " << route.target;
        // A browser at the page's address is told why, in words of the agent's own: nothing of the
        // request, nothing of the station's data.
        if (std::string(route.target).rfind("/ui/", 0) == 0) {
            EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(reply.body.find("Address not allowed"), std::string::npos) << reply.body;
            EXPECT_EQ(reply.body.find("attacker"), std::string::npos) << reply.body;
        } else {
            EXPECT_TRUE(reply.body.empty()) << "case: " << route.target;
        }
        // Each route has its own method and target in the line, so a count of 1 means that one
        // refusal writes one line. The Host is logged as it was sent, port included.
        EXPECT_EQ(logCount(std::string("Refused ") + route.method + " " + route.target +
                           " from 127.0.0.1: Host attacker.example:" + std::to_string(server_->boundPort()) +
                           " is no address or allowed name of this station;"),
                  1u)
            << "case: " << route.target;
    }
    EXPECT_EQ(cameraCalls("/api/get_image"), 0u) << "the camera took no picture for the page";

    // The wanted name stands second, after a space and with capitals, while the request spells it
    // in lower case: entries are trimmed and compared without regard to case.
    allow("allowed_host_names", "pos.example, Attacker.Example");
    for (const auto& route : kRebindingRoutes) {
        const auto reply = fromPage(route.method, route.target, rebound, route.body, "application/json");
        EXPECT_EQ(reply.status, 200) << "case: " << route.target;
        EXPECT_FALSE(reply.body.empty()) << "case: " << route.target;
    }
    // The requests were not cleared between the rounds, so this is 0 from the refused round plus 1
    // from the allowed one.
    EXPECT_EQ(cameraCalls("/api/get_image"), 1u);
    // A name is bound to the agent's port: the same name on another port is another origin.
    EXPECT_EQ(fromPage("GET", "/api/agent/status", "Host: attacker.example:80\r\n").status, 403);
}

// A missing, empty or repeated Host is a malformed request and gets 400, unlike the 403 for a
// readable name that is not allowed.
TEST_F(BrowserPages, TheHostHeaderIsRequiredOnceAndAnyAddressIsFine) {
    EXPECT_EQ(fromPage("GET", "/api/agent/status", "").status, 400);
    EXPECT_EQ(fromPage("GET", "/api/agent/status", "Host: \r\n").status, 400);
    // Both values are the same, so it is the repetition that is refused and not a disagreement.
    EXPECT_EQ(fromPage("GET", "/api/agent/status", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n").status, 400);
    // A literal address passes with whatever port it names, while an allowed name is tied to the
    // agent's port. DNS can point a name elsewhere, but not an address.
    EXPECT_EQ(fromPage("GET", "/api/agent/status", "Host: 10.20.30.40:1234\r\n").status, 200);
    EXPECT_EQ(fromPage("GET", "/api/agent/status", "Host: [::1]\r\n").status, 200);
    // Host names ignore case and may end in the dot of the DNS root, so this is still localhost.
    EXPECT_EQ(fromPage("GET", "/api/agent/status", hostLine("LOCALHOST.")).status, 200);
    // Goes straight to `rawExchange`, because `fromPage` writes HTTP/1.1 into its request line.
    EXPECT_EQ(rawExchange(server_->boundPort(), "GET /api/agent/status HTTP/1.0\r\n\r\n").status, 200)
        << "HTTP/1.0 has no Host to check";
}

TEST_F(BrowserPages, APageOfAnotherOriginChangesNothing) {
    // Host and Origin name the same machine and differ in the port only, which is enough to make
    // another origin. The Host is acceptable, so the refusal has to come from the Origin.
    const std::string page = "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:8000\r\n";
    const struct {
        const char* name;
        const char* target;
        std::string headers;
        const char* body;
        // Browsers send text/plain and form bodies across origins without a preflight, so the
        // server has to refuse the POST itself.
        const char* contentType;
    } attempts[] = {
        {"no-cors text/plain set_config", "/api/agent/set_config", page,
         R"({"monitoring_service_address":"http://attacker.example"})", "text/plain;charset=UTF-8"},
        {"form to reboot", "/api/reboot", page, "", "application/x-www-form-urlencoded"},
        {"text/plain feedback", "/api/result_feedback", page, R"({"sid":"s1","id":"1001"})", "text/plain"},
        {"form to clear the templates, null origin", "/api/clear_all_template",
         "Host: 127.0.0.1\r\nOrigin: null\r\n", "", "application/x-www-form-urlencoded"},
        {"two origins", "/api/reboot",
         "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + std::to_string(server_->boundPort()) + "\r\n" +
             "Origin: http://127.0.0.1:8000\r\n",
         "", ""},
        {"another machine on the agent's port", "/api/reboot",
         "Host: 127.0.0.1\r\nOrigin: http://192.0.2.9:" + std::to_string(server_->boundPort()) + "\r\n", "", ""},
        {"cross-site without Origin", "/api/reboot", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", "", ""},
    };
    // Taken before the attempts and compared afterwards, so the test does not depend on which
    // address the fixture starts with.
    const std::string address = setting("monitoring_service_address");
    for (const auto& attempt : attempts) {
        const auto reply = fromPage("POST", attempt.target, attempt.headers, attempt.body, attempt.contentType);
        EXPECT_EQ(reply.status, 403) << "case: " << attempt.name;
        EXPECT_TRUE(reply.body.empty()) << "case: " << attempt.name;
        EXPECT_FALSE(reply.hasHeader("Access-Control-Allow-Origin")) << "case: " << attempt.name;
    }
    EXPECT_EQ(setting("monitoring_service_address"), address);
    // Has to come before the accepted reboot at the end of the test, which is passed on to the
    // camera.
    EXPECT_EQ(camera_.requestCount(), 0u) << "the camera heard nothing";
    // The attempt with two origins also goes to /api/reboot and names port 8000. It must be logged
    // differently, or this count would be 2.
    EXPECT_EQ(logCount("Refused POST /api/reboot from 127.0.0.1: Origin http://127.0.0.1:8000 is not allowed;"), 1u);
    EXPECT_EQ(logCount("Refused POST /api/reboot from 127.0.0.1: sent by a page of another site (Sec-Fetch-Site "
                       "cross-site);"),
              1u);

    // The agent's own page, and a request of no page at all, still get through.
    const std::string own = "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + std::to_string(server_->boundPort()) +
                            "\r\nSec-Fetch-Site: same-origin\r\n";
    EXPECT_EQ(fromPage("POST", "/api/agent/get_config", own, "{}", "application/json").status, 200);
    EXPECT_EQ(fromPage("POST", "/api/reboot", "Host: 127.0.0.1\r\n").status, 200);
}

// Follows a listed origin through the preflight, the real request and then the agent's own routes,
// which stay closed to it.
TEST_F(BrowserPages, AListedOriginReadsTheCameraRoutesOnly) {
    camera_.on("GET", "/api/get_device_info",
               ScriptedReply{200, {}, "application/json",
                             R"({"code":0,"data":{"app":"a","engine":"e","firmware":"f","item_count":5,"learnMode":1,)"
                             R"("masterIP":"m","masterSN":"ms","soldOutLimit":3,"max_result_num":5,)"
                             R"("predict_speed":"fast","sn":"SN-1","sync":"s","sync_mode":"normal","sync_limit":9,)"
                             R"("upload":true,"download":false}})",
                             {}, 0, false});
    allow("allowed_origins", "http://127.0.0.1:8000");
    // The browser calls this same-site and not same-origin, because a site leaves the port out of
    // account and an origin does not.
    const std::string page = "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:8000\r\nSec-Fetch-Site: same-site\r\n";

    const auto preflight = fromPage("OPTIONS", "/api/result_feedback",
                                    page + "Access-Control-Request-Method: POST\r\n"
                                           "Access-Control-Request-Headers: content-type\r\n");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8000");
    // The allowed origin in the reply depends on the one in the request. Without Vary, a cache
    // could hand one origin's reply to another.
    EXPECT_EQ(preflight.header("Vary"), "Origin");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type");

    const auto info = fromPage("GET", "/api/get_device_info", page);
    EXPECT_EQ(info.status, 200);
    EXPECT_NE(info.body.find("SN-1"), std::string::npos) << info.body;
    // The preflight only permits sending. The browser lets the page read this reply because the
    // header is repeated here.
    EXPECT_EQ(info.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8000");
    EXPECT_EQ(info.header("Vary"), "Origin");

    // Settings, statistics and the monitoring catalogue stay with this PC, whatever the origin.
    const std::string address = setting("monitoring_service_address");
    // The OPTIONS row matters as much as the POST: a JSON body needs a preflight, and refusing
    // that keeps the browser from sending the change at all.
    const Route adminRoutes[] = {
        {"POST", "/api/agent/set_config", R"({"monitoring_service_address":"http://attacker.example"})"},
        {"OPTIONS", "/api/agent/set_config", ""},
        {"POST", "/api/agent/get_config", "{}"},
        {"GET", "/api/agent/status", ""},
        {"GET", "/api/monitoring/stores", ""},
        {"GET", "/ui/", ""},
    };
    for (const auto& route : adminRoutes) {
        const auto reply = fromPage(route.method, route.target, page, route.body, "application/json");
        EXPECT_EQ(reply.status, 403) << "case: " << route.method << " " << route.target;
        EXPECT_FALSE(reply.hasHeader("Access-Control-Allow-Origin")) << "case: " << route.target;
    }
    EXPECT_EQ(setting("monitoring_service_address"), address);
    // A listed origin gets its own reason, apart from the `is not allowed` of an unlisted one. The
    // refused OPTIONS on this target is logged under its own method and does not add to the count.
    EXPECT_EQ(logCount("Refused POST /api/agent/set_config from 127.0.0.1: Origin http://127.0.0.1:8000 may use the "
                       "camera routes only;"),
              1u);

    // Another origin is not let in by the listed one.
    EXPECT_EQ(fromPage("OPTIONS", "/api/result_feedback", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:8001\r\n").status,
              403);
}

TEST_F(BrowserPages, SettingsAndMonitoringBodiesMustBeDeclaredJson) {
    const struct {
        const char* name;
        const char* contentType;
        int status;
    } rows[] = {
        {"undeclared", "", 415},
        {"text/plain", "text/plain", 415},
        {"text/plain naming json", "text/plain; application/json", 415},
        {"form", "application/x-www-form-urlencoded", 415},
        {"json with a charset", "application/json; charset=utf-8", 200},
    };
    for (const auto& row : rows) {
        const auto reply = call("POST", "/api/agent/set_config", R"({"logging_level":"debug"})", row.contentType);
        EXPECT_EQ(reply.status, row.status) << "case: " << row.name;
        // The rows depend on their order: once the accepted one has stored `debug` the setting
        // keeps it, so a refused row placed after it would no longer find `info`.
        EXPECT_EQ(setting("logging_level"), row.status == 200 ? "debug" : "info") << "case: " << row.name;
        if (row.status == 415) {
            EXPECT_EQ(call("POST", "/api/monitoring/devices", R"({"id":"d"})", row.contentType).status, 415)
                << "case: " << row.name;
        }
    }
    EXPECT_EQ(logCount("Refused POST /api/agent/set_config from 127.0.0.1: the body must be declared application/json, "
                       "not text/plain;"),
              1u);
    // Camera routes take what point-of-sale clients send today.
    EXPECT_EQ(call("POST", "/api/reboot", "", "").status, 200);
    EXPECT_EQ(call("POST", "/api/delete_item", R"({"id":"1"})", "application/x-www-form-urlencoded").status, 200);
}

}  // namespace
}  // namespace quorbal::Testing
