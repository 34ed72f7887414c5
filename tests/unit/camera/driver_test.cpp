/*
 * Runs SightraDriver against scripted peers on the local machine and compares the requests sent,
 * the values returned and the log lines written. The larger tests are tables: a row holds a reply
 * and a lambda that makes the call, and one loop sets up the peer, opens a LogWindow and checks
 * the outcome. Codes tell the outcomes apart: 0 is success, an HTTP status or the camera's own
 * code is passed on, -6103 means no usable reply, and -6207 a failed download. A window must be
 * opened after the setup and before the call it judges, because it counts from the log's length at
 * that moment.
 */
#include "driver.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_http_peer.h"
#include "log_reader.h"
#include "raw_reply_peer.h"
#include "temp_home.h"

namespace {

using namespace quorbal::Utils::Models;
using quorbal::Engine::Driver::SightraDriver;
using quorbal::Testing::FakeHttpPeer;
using quorbal::Testing::ScriptedReply;
using Lines = std::vector<std::string>;

// Generous for a local peer that answers at once. The test of calls that get no answer uses 300 ms
// instead, since it has to wait the time-out through.
constexpr std::chrono::milliseconds kTimeout{2000};
// The driver has to send exactly this boundary, because the tests compare the multipart body and
// its content type as whole strings.
constexpr const char* kBoundary = "----QuorbalBoundary7d91d0a123456";

// Defaults to a successful JSON reply. Delay and hang-up keep the defaults of ScriptedReply; tests
// that need them set them on the returned object.
ScriptedReply reply(std::string body, int status = 200, std::string contentType = "application/json") {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.contentType = std::move(contentType);
    scripted.body = std::move(body);
    return scripted;
}

// The log lines written since construction.
class LogWindow {
public:
    // Reads the whole log again at each call and drops the first start_ lines, so a later call
    // also sees lines written in the meantime. The log must not shrink while a window is in use,
    // or the start would lie beyond the end.
    Lines lines() const {
        const Lines all = quorbal::Testing::logMessages();
        return Lines(all.begin() + static_cast<std::ptrdiff_t>(start_), all.end());
    }

private:
    // Taken when the window is built. Assigning a fresh LogWindow to an existing one therefore
    // moves the start forward, which one test uses to judge its second half alone.
    size_t start_ = quorbal::Testing::logMessages().size();
};

// Left open on purpose: neither the data object nor the reply around it is closed here, so that
// deviceInfoReply() can append members before closing both.
const char* kDeviceInfo =
    R"({"app":"1.2","engine":"e3","firmware":"f4","item_count":12,"learnMode":1,"masterIP":"10.0.0.2",)"
    R"("masterSN":"M1","soldOutLimit":7,"max_result_num":5,"predict_speed":"fast","sn":"S1","sync":"on",)"
    R"("sync_mode":"master","upload":true,"download":false,"sync_limit":100)";

// The extra text is either empty or begins with a comma. For example, `,"board":"B2"` lands after
// sync_limit inside the data object, and the two braces then close data and the reply.
std::string deviceInfoReply(const std::string& extra) {
    return std::string(R"({"code":0,"data":)") + kDeviceInfo + extra + "}}";
}

class DriverTest : public ::testing::Test {
protected:
    // Any request without a reply of its own gets a bare success, which is all the command tests
    // need. Tests of other outcomes register a reply for their path on top of this.
    DriverTest() { peer.setDefault(reply(R"({"code":0})")); }

    FakeHttpPeer peer;
    // Declared after the peer because it needs the peer's port when it is built; members are built
    // in the order of their declaration.
    SightraDriver driver{"127.0.0.1", peer.port(), kTimeout};
};

TEST_F(DriverTest, CommandsSendTheirBodiesAndLogTheirCalls) {
    struct Row {
        // Serves both as the label of the case and as the last part of the request path, so it
        // must be the exact endpoint name.
        const char* name;
        std::function<int()> call;
        std::string body;
        std::string callLine;
    };
    // A command without arguments sends the JSON literal null as its body. An optional member
    // without a value is left out of the body but appears as null in the log line: set_extra_info
    // with only store_id sends one member and logs three.
    const Row rows[] = {
        {"delete_item_template", [&] { return driver.delete_item_template({"i1", "s1"}); },
         R"({"id":"i1","sid":"s1"})", "delete_item_template() called with id: i1, sid: s1;"},
        {"delete_item", [&] { return driver.delete_item({"i1"}); }, R"({"id":"i1"})",
         "delete_item() called with id: i1;"},
        {"clear_all_template", [&] { return driver.clear_all_template(); }, "null", "clear_all_template() called;"},
        {"export_template", [&] { return driver.export_template({{}}); }, R"({"ids":[]})",
         "export_template() called with no ids;"},
        {"export_template", [&] { return driver.export_template({{"a", "b"}}); }, R"({"ids":["a","b"]})",
         "export_template() called with ids: [a, b];"},
        {"set_sync_normal", [&] { return driver.set_sync_normal({true, false}); },
         R"({"upload":true,"download":false})", "set_sync_normal() called with upload: true, download: false;"},
        {"set_sync_master", [&] { return driver.set_sync_master({false, true}); },
         R"({"upload":false,"download":true})", "set_sync_master() called with upload: false, download: true;"},
        {"set_sync_slave", [&] { return driver.set_sync_slave({false, true, "10.0.0.9", "8090"}); },
         R"({"upload":false,"download":true,"masterIP":"10.0.0.9","mastersyncPort":"8090"})",
         "set_sync_slave() called with upload: false, download: true, masterIP: 10.0.0.9; mastersyncPort:8090"},
        {"set_sync_slave", [&] { return driver.set_sync_slave({true, true, "10.0.0.9", std::nullopt}); },
         R"({"upload":true,"download":true,"masterIP":"10.0.0.9"})",
         "set_sync_slave() called with upload: true, download: true, masterIP: 10.0.0.9; mastersyncPort:null"},
        {"manual_sync", [&] { return driver.manual_sync(); }, "null", "manual_sync() called;"},
        {"set_sync_limit", [&] { return driver.set_sync_limit({5}); }, R"({"limit":5})",
         "set_sync_limit() called with limit: 5;"},
        {"set_sold_out_limit", [&] { return driver.set_sold_out_limit({3}); }, R"({"day":3})",
         "set_sold_out_limit() called with day: 3;"},
        {"set_predict_speed", [&] { return driver.set_predict_speed({"fast"}); }, R"({"speed":"fast"})",
         "set_predict_speed() called with speed: fast;"},
        {"set_max_result", [&] { return driver.set_max_result({4}); }, R"({"num":4})",
         "set_max_result() called with num: 4;"},
        {"result_feedback",
         [&] {
             RecognitionInfo info;
             info.sid = "r1";
             info.id = "p7";
             // Set only to show that it stays behind: the body expected below holds just sid and
             // id.
             info.product_name = "never sent";
             return driver.result_feedback(info);
         },
         R"({"sid":"r1","id":"p7"})", "result_feedback() called with sid: r1,id: p7;"},
        {"set_time", [&] { return driver.set_time({1700000000, 5}); }, R"({"sec":1700000000,"usec":5})",
         "set_time() called with sec: 1700000000, usec: 5;"},
        {"set_extra_info", [&] { return driver.set_extra_info({std::nullopt, "12", std::nullopt}); },
         R"({"store_id":"12"})", "set_extra_info() called with store_name: null, store_id: 12, store_dep: null;"},
        {"set_extra_info", [&] { return driver.set_extra_info({"A", "1", "D"}); },
         R"({"store_name":"A","store_id":"1","store_dep":"D"})",
         "set_extra_info() called with store_name: A, store_id: 1, store_dep: D;"},
        {"set_extra_info", [&] { return driver.set_extra_info({}); }, "{}",
         "set_extra_info() called with store_name: null, store_id: null, store_dep: null;"},
        {"set_calib", [&] { return driver.set_calib({1, 2, 3, 4}); }, R"({"left":1,"top":2,"width":3,"height":4})",
         "set_calib() called with left: 1, top: 2, width: 3, height: 4;"},
        {"reset_device", [&] { return driver.reset_device(); }, "null", "reset_device() called;"},
        {"reboot", [&] { return driver.reboot(); }, "null", "reboot() called;"},
        {"enable_internet_once", [&] { return driver.enable_internet_once(); }, "null",
         "enable_internet_once() called;"},
        {"set_learnmode", [&] { return driver.set_learnmode({1}); }, R"({"mode":1})",
         "set_learnmode() called with mode: 1;"},
    };
    for (const Row& row : rows) {
        // The body is part of the label because several rows share a name, such as the three for
        // set_extra_info.
        SCOPED_TRACE(std::string("case: ") + row.name + " " + row.body);
        // The peer collects requests across rows. Without this, the check for exactly one request
        // would fail from the second row on.
        peer.clearRequests();
        const LogWindow log;
        EXPECT_EQ(row.call(), 0);
        // Stops the test here if nothing was sent, because the checks below read the last request.
        ASSERT_EQ(peer.requestCount(), 1u);
        const auto request = peer.lastRequest();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.uri, std::string("/api/") + row.name);
        EXPECT_EQ(request.contentType, "application/json");
        EXPECT_EQ(request.body, row.body);
        // Comparing the whole list also proves that a successful command logs its call and nothing
        // more.
        EXPECT_EQ(log.lines(), Lines{row.callLine});
    }
}

TEST_F(DriverTest, FileCommandsSendOneMultipartPart) {
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. The six bytes also include a line break, so the test shows that file content passes
    // through unchanged between the multipart delimiters.
    const std::string bytes("PK\0\x01\r\n", 6);
    // The expected body is this prefix, then the file name, then the suffix. Only the file name
    // differs between the two commands.
    const std::string prefix = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; ";
    const std::string suffix =
        "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";

    const LogWindow log;
    // The caller passes nothing but bytes; the part's file name comes from the driver and follows
    // the name of the command.
    EXPECT_EQ(driver.import_template({Bytes(bytes.begin(), bytes.end())}), 0);
    auto request = peer.lastRequest();
    EXPECT_EQ(request.uri, "/api/import_template");
    EXPECT_EQ(request.contentType, std::string("multipart/form-data; boundary=") + kBoundary);
    EXPECT_EQ(request.body, prefix + "filename=\"import_template.evo\"" + suffix);

    EXPECT_EQ(driver.offline_upgrade({Bytes(bytes.begin(), bytes.end())}), 0);
    request = peer.lastRequest();
    EXPECT_EQ(request.uri, "/api/offline_upgrade");
    EXPECT_EQ(request.body, prefix + "filename=\"offline_upgrade.evo\"" + suffix);
    EXPECT_EQ(log.lines(), (Lines{"import_template() called with file size: 6;",
                                  "offline_upgrade() called with file size: 6;"}));
}

// Each query is checked in both directions: the request it sends and the fields it reads from the
// reply.
TEST_F(DriverTest, QueriesReadTheirRepliesAndLogCompletion) {
    struct Row {
        const char* name;
        // An empty requestBody means that no body is sent, and the loop then expects no content
        // type either. get_sync_limit is different: it is a POST without arguments, so its body is
        // the literal null.
        std::string method, requestBody, replyBody;
        // The result types differ from query to query, so a row makes its call and checks the
        // fields in one lambda instead of holding an expected value.
        std::function<void()> callAndCheck;
        Lines lines;
    };
    // Some queries log a second line with the values they read, others log only the call. The
    // lines column records which is which, so adding or removing a completion line in the driver
    // has to be matched here.
    const Row rows[] = {
        {"add_item_template", "POST", R"({"id":"i1"})", R"({"code":0,"data":{"sid":"s9","image":"AAA="}})",
         [&] {
             const auto [code, res] = driver.add_item_template({"i1"});
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.sid, "s9");
             EXPECT_EQ(res.image, "AAA=");
         },
         {"add_item_template() called with id: i1;", "add_item_template() completed; sid=s9;"}},
        {"get_item_template_list", "POST", R"({"id":"i1"})", R"({"code":0,"data":["a","b"],"max":10})",
         [&] {
             const auto [code, res] = driver.get_item_template_list({"i1"});
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.data, (Lines{"a", "b"}));
             EXPECT_EQ(res.max, 10);
         },
         {"get_item_template_list() called with id: i1;", "get_item_template_list() completed, max=10, data=[a, b];"}},
        {"get_item_list", "GET", "", R"({"code":0,"data":[{"id":"x","count":2},{"id":"y","count":0}]})",
         [&] {
             const auto [code, res] = driver.get_item_list();
             EXPECT_EQ(code, 0);
             ASSERT_EQ(res.data.size(), 2u);
             EXPECT_EQ(res.data[0].id, "x");
             EXPECT_EQ(res.data[0].count, 2);
             EXPECT_EQ(res.data[1].id, "y");
         },
         {"get_item_list() called;"}},
        {"export_template_status", "GET", "", R"({"code":0,"msg":"done","filename":"t.evo","status":3,"x":1})",
         [&] {
             // The scripted reply also carries a member named x, which the driver has to ignore:
             // unknown members do not make a reply invalid.
             const auto [code, res] = driver.export_template_status();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.msg, "done");
             EXPECT_EQ(res.filename, "t.evo");
             EXPECT_EQ(res.status, 3);
         },
         {"export_template_status() called;",
          "export_template_status() completed; msg=done, filename=t.evo, status=3;"}},
        {"import_template_status", "GET", "", R"({"code":0,"msg":"busy","status":2})",
         [&] {
             const auto [code, res] = driver.import_template_status();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.msg, "busy");
             EXPECT_EQ(res.status, 2);
         },
         {"import_template_status() called;", "import_template_status() completed; msg=busy, status=2;"}},
        {"offline_upgrade_status", "GET", "", R"({"code":0,"msg":"ok","status":4})",
         [&] {
             const auto [code, res] = driver.offline_upgrade_status();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.status, 4);
         },
         {"offline_upgrade_status() called;", "offline_upgrade_status() completed; msg=ok, status=4;"}},
        {"get_sync_status", "GET", "", R"({"code":0,"data":{"count":3,"message":"ok","synctime":"2026-01-01"}})",
         [&] {
             const auto [code, res] = driver.get_sync_status();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.count, 3);
             EXPECT_EQ(res.message, "ok");
             EXPECT_EQ(res.synctime, "2026-01-01");
         },
         {"get_sync_status() called;", "get_sync_status() completed; count: 3, message: ok, synctime: 2026-01-01;"}},
        {"get_sync_limit", "POST", "null", R"({"code":0,"data":{"limit":7}})",
         [&] {
             const auto [code, res] = driver.get_sync_limit();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.limit, 7);
         },
         {"get_sync_limit() called;", "get_sync_limit() completed; limit: 7;"}},
        {"get_result", "GET", "",
         R"({"code":0,"data":{"items":[{"id":"a","score":0.5},{"id":"b","score":1e-1}],"sid":"r1"}})",
         [&] {
             const auto [code, res] = driver.get_result();
             EXPECT_EQ(code, 0);
             ASSERT_EQ(res.items.size(), 2u);
             EXPECT_EQ(res.items[0].id, "a");
             EXPECT_DOUBLE_EQ(res.items[0].score, 0.5);
             // The score was sent as 1e-1. A number with an exponent is accepted like 0.5, while a
             // plain 1 is refused for this member, as the test of malformed replies shows.
             EXPECT_DOUBLE_EQ(res.items[1].score, 0.1);
             EXPECT_EQ(res.sid, "r1");
         },
         {"get_result() called;"}},
        {"get_device_info", "GET", "", deviceInfoReply(R"(,"board":"B2","mastersyncPort":"8090")"),
         [&] {
             const auto [code, res] = driver.get_device_info();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.app, "1.2");
             EXPECT_EQ(res.engine, "e3");
             EXPECT_EQ(res.firmware, "f4");
             EXPECT_EQ(res.item_count, 12);
             EXPECT_EQ(res.learnMode, 1);
             EXPECT_EQ(res.masterIP, "10.0.0.2");
             EXPECT_EQ(res.masterSN, "M1");
             EXPECT_EQ(res.soldOutLimit, 7);
             EXPECT_EQ(res.max_result_num, 5);
             EXPECT_EQ(res.predict_speed, "fast");
             EXPECT_EQ(res.sn, "S1");
             EXPECT_EQ(res.sync, "on");
             EXPECT_EQ(res.sync_mode, "master");
             EXPECT_TRUE(res.upload);
             EXPECT_FALSE(res.download);
             EXPECT_EQ(res.sync_limit, 100);
             // These last two members came in through the extra text of deviceInfoReply(). They
             // are optional; the next test leaves them out.
             EXPECT_EQ(res.board, "B2");
             EXPECT_EQ(res.mastersyncPort, "8090");
         },
         {"get_device_info() called;"}},
        {"get_extra_info", "GET", "", R"({"code":0,"data":{"store_id":"12","store_dep":"D"}})",
         [&] {
             const auto [code, res] = driver.get_extra_info();
             EXPECT_EQ(code, 0);
             // The reply has no store_name, and the result keeps that apart from an empty text by
             // holding no value at all.
             EXPECT_EQ(res.store_name, std::nullopt);
             EXPECT_EQ(res.store_id, "12");
             EXPECT_EQ(res.store_dep, "D");
         },
         {"get_extra_info() called;"}},
        {"get_calib", "GET", "", R"({"code":0,"data":{"left":-1,"top":2,"width":3,"height":2147483647}})",
         [&] {
             const auto [code, res] = driver.get_calib();
             EXPECT_EQ(code, 0);
             // A negative number and, for height, the largest 32-bit integer mark the range that
             // must be read exactly; a value beyond 32 bits is refused in the test of malformed
             // replies.
             EXPECT_EQ(res.left, -1);
             EXPECT_EQ(res.top, 2);
             EXPECT_EQ(res.width, 3);
             EXPECT_EQ(res.height, 2147483647);
         },
         {"get_calib() called;"}},
        {"get_learnmode", "GET", "", R"({"code":0,"data":{"mode":2}})",
         [&] {
             const auto [code, res] = driver.get_learnmode();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.mode, 2);
         },
         {"get_learnmode() called;"}},
        {"get_board_info", "GET", "",
         R"({"code":0,"data":{"board":"b","clientID":"c","engine":"e","firmware":"f","sn":"s","syncMode":"m"}})",
         [&] {
             const auto [code, res] = driver.get_board_info();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.board, "b");
             EXPECT_EQ(res.clientID, "c");
             EXPECT_EQ(res.engine, "e");
             EXPECT_EQ(res.firmware, "f");
             EXPECT_EQ(res.sn, "s");
             EXPECT_EQ(res.syncMode, "m");
         },
         {"get_board_info() called;"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("case: ") + row.name);
        // The reply is registered under the row's method and path, so a request with another
        // method would get the default reply and fail the field checks.
        peer.on(row.method, std::string("/api/") + row.name, reply(row.replyBody));
        peer.clearRequests();
        const LogWindow log;
        row.callAndCheck();
        ASSERT_EQ(peer.requestCount(), 1u);
        const auto request = peer.lastRequest();
        EXPECT_EQ(request.method, row.method);
        EXPECT_EQ(request.body, row.requestBody);
        EXPECT_EQ(request.contentType, row.requestBody.empty() ? "" : "application/json");
        // Read after the call and compared as a whole, so an unexpected warning in a successful
        // query fails the row.
        EXPECT_EQ(log.lines(), row.lines);
    }
}

// These replies lack data that a camera may leave out. They count as success with an empty result,
// while a member of the wrong type in the same place is an error in the next test.
TEST_F(DriverTest, NullAndAbsentMembersSucceedEmpty) {
    struct Row {
        const char* name;
        std::string path, replyBody;
        std::function<void()> callAndCheck;
        Lines lines;
    };
    // Shared by the rows for null and for absent data, which must be indistinguishable to the
    // caller.
    const auto expectNoItems = [&] {
        const auto [code, res] = driver.get_item_list();
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(res.data.empty());
    };
    // Used for data given as an empty array and as null; both mean that no extra information is
    // stored.
    const auto expectNoExtraInfo = [&] {
        const auto [code, res] = driver.get_extra_info();
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(res.store_name || res.store_id || res.store_dep);
    };
    const Row rows[] = {
        {"item list null", "/api/get_item_list", R"({"code":0,"data":null})",
         expectNoItems,
         {"get_item_list() called;", "get_item_list(): data is null, returning empty list"}},
        {"item list absent", "/api/get_item_list", R"({"code":0})",
         expectNoItems,
         {"get_item_list() called;", "get_item_list(): data is null, returning empty list"}},
        {"template list null with max", "/api/get_item_template_list", R"({"code":0,"data":null,"max":50})",
         [&] {
             const auto [code, res] = driver.get_item_template_list({"i"});
             EXPECT_EQ(code, 0);
             EXPECT_TRUE(res.data.empty());
             // The limit stands beside data, not inside it, so it must still be read when data is
             // null. If max is missing as well, the call fails, as the next test shows.
             EXPECT_EQ(res.max, 50);
         },
         {"get_item_template_list() called with id: i;", "get_item_template_list() completed, max=50, data=[];"}},
        {"result items null", "/api/get_result", R"({"code":0,"data":{"items":null,"sid":"r2"}})",
         [&] {
             const auto [code, res] = driver.get_result();
             EXPECT_EQ(code, 0);
             EXPECT_TRUE(res.items.empty());
             EXPECT_EQ(res.sid, "r2");
         },
         {"get_result() called;", "get_result(): items is null, returning empty item list"}},
        {"result items absent", "/api/get_result", R"({"code":0,"data":{"sid":"r3"}})",
         [&] { EXPECT_EQ(driver.get_result().second.sid, "r3"); },
         {"get_result() called;", "get_result(): items is null, returning empty item list"}},
        {"extra info as array", "/api/get_extra_info", R"({"code":0,"data":[]})",
         expectNoExtraInfo,
         {"get_extra_info() called;"}},
        {"extra info null", "/api/get_extra_info", R"({"code":0,"data":null})",
         expectNoExtraInfo,
         {"get_extra_info() called;"}},
        {"device info without optional members", "/api/get_device_info", deviceInfoReply(""),
         [&] {
             const auto [code, res] = driver.get_device_info();
             EXPECT_EQ(code, 0);
             EXPECT_EQ(res.sn, "S1");
             // Missing texts of the device information become empty strings, unlike the extra
             // information, whose missing members hold no value.
             EXPECT_EQ(res.board, "");
             EXPECT_EQ(res.mastersyncPort, "");
         },
         {"get_device_info() called;"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("case: ") + row.name);
        // Among the paths in this table only get_item_template_list is a POST. Rows that share a
        // path register it again, so the later reply has to replace the earlier one.
        peer.on(row.path == "/api/get_item_template_list" ? "POST" : "GET", row.path, reply(row.replyBody));
        const LogWindow log;
        row.callAndCheck();
        EXPECT_EQ(log.lines(), row.lines);
    }
}

// Every row is an HTTP 200 whose body cannot be used. The driver must give -6103, leave the result
// empty and say in the log what was wrong, naming the member where there is one.
TEST_F(DriverTest, MalformedRepliesGiveCameraLostWithOneExceptionLine) {
    // Builds 40 nested arrays inside the reply object, beyond the limit of 32. The brackets are
    // balanced and the text is valid JSON, so depth is the only possible reason for the refusal.
    std::string deep = R"({"code":0,"data":)";
    for (int i = 0; i < 40; ++i) deep += "[";
    for (int i = 0; i < 40; ++i) deep += "]";
    deep += "}";

    struct Row {
        const char* name;
        // Used for the request path and for the call line expected in the log.
        const char* op;
        std::string method, replyBody;
        std::function<int()> call;
        Lines errorLines;  // after the call line
    };
    // In the row where top is a text, left has already been read as 1 when the error appears. The
    // zeros checked here show that the result is not handed out half filled.
    const auto calib = [&] {
        const auto [code, res] = driver.get_calib();
        EXPECT_EQ(res.left, 0);  // nothing of a partly read reply survives
        EXPECT_EQ(res.top, 0);
        return code;
    };
    const auto reboot = [&] { return driver.reboot(); };
    // Does the same for the device information. In the row with a numeric board the usual members
    // are all valid, and app would be "1.2" if they were kept.
    const auto deviceInfo = [&] {
        const auto [code, res] = driver.get_device_info();
        EXPECT_EQ(res.app, "");
        EXPECT_EQ(res.sync_limit, 0);
        EXPECT_FALSE(res.upload);
        return code;
    };
    // The reader converts nothing: "0" and 0.0 are not integers, 1 is not a boolean, and
    // 4294967296 is one more than 32 bits can hold even without a sign. Lists of a wrong type give
    // two lines, first one in the wording of that query, then the general exception line; the
    // other rows give only the exception.
    const Row rows[] = {
        {"not JSON", "get_calib", "GET", "hello", calib, {"get_calib() exception: reply is not JSON: syntax error;"}},
        {"cut JSON", "get_calib", "GET", R"({"code":0,"data":{"left":1)", calib,
         {"get_calib() exception: reply is not JSON: incomplete JSON;"}},
        {"root is an array", "get_calib", "GET", "[0]", calib, {"get_calib() exception: reply is not a JSON object;"}},
        {"nesting deeper than 32", "get_calib", "GET", deep, calib,
         {"get_calib() exception: reply is not JSON: too deep;"}},
        {"code as text", "reboot", "POST", R"({"code":"0"})", reboot,
         {R"(reboot() exception: member "code" is not an integer;)"}},
        {"code with a fraction", "reboot", "POST", R"({"code":0.0})", reboot,
         {R"(reboot() exception: member "code" is not an integer;)"}},
        {"code missing", "reboot", "POST", R"({"data":null})", reboot,
         {R"(reboot() exception: member "code" is missing;)"}},
        {"comment", "reboot", "POST", R"({"code":0 /* ok */})", reboot,
         {"reboot() exception: reply is not JSON: syntax error;"}},
        {"trailing comma", "reboot", "POST", R"({"code":0,})", reboot,
         {"reboot() exception: reply is not JSON: syntax error;"}},
        {"int as text", "get_calib", "GET", R"({"code":0,"data":{"left":1,"top":"2","width":3,"height":4}})", calib,
         {R"(get_calib() exception: member "top" is not an integer;)"}},
        {"int with a fraction", "get_calib", "GET", R"({"code":0,"data":{"left":1,"top":2.5,"width":3,"height":4}})",
         calib, {R"(get_calib() exception: member "top" is not an integer;)"}},
        {"int beyond 32 bits", "get_calib", "GET",
         R"({"code":0,"data":{"left":1,"top":4294967296,"width":3,"height":4}})", calib,
         {R"(get_calib() exception: member "top" does not fit 32 bits;)"}},
        {"data missing", "get_device_info", "GET", R"({"code":0})", deviceInfo,
         {R"(get_device_info() exception: member "data" is missing;)"}},
        {"optional text as number", "get_device_info", "GET", deviceInfoReply(R"(,"board":5)"), deviceInfo,
         {R"(get_device_info() exception: member "board" is not a string;)"}},
        {"flag as number", "get_device_info", "GET",
         R"({"code":0,"data":{"app":"1","engine":"e","firmware":"f","item_count":1,"learnMode":0,"masterIP":"",)"
         R"("masterSN":"","soldOutLimit":0,"max_result_num":1,"predict_speed":"","sn":"","sync":"","sync_mode":"",)"
         R"("upload":1,"download":false,"sync_limit":1}})",
         deviceInfo, {R"(get_device_info() exception: member "upload" is not a boolean;)"}},
        {"score without fraction", "get_result", "GET",
         R"({"code":0,"data":{"items":[{"id":"a","score":1}],"sid":"r"}})",
         [&] { return driver.get_result().first; },
         {R"(get_result() exception: member "score" is not a number with a fraction;)"}},
        {"result items of another type", "get_result", "GET", R"({"code":0,"data":{"items":"x","sid":"r"}})",
         [&] { return driver.get_result().first; },
         {"get_result(): unexpected type for field items",
          R"(get_result() exception: member "items" has an unexpected type;)"}},
        {"item list of another type", "get_item_list", "GET", R"({"code":0,"data":"x"})",
         [&] { return driver.get_item_list().first; },
         {"get_item_list(): unexpected type for field data",
          R"(get_item_list() exception: member "data" has an unexpected type;)"}},
        {"item list element not an object", "get_item_list", "GET", R"({"code":0,"data":[1]})",
         [&] { return driver.get_item_list().first; },
         {R"(get_item_list() exception: member "data[]" is not an object;)"}},
        {"template list of another type", "get_item_template_list", "POST", R"({"code":0,"data":5,"max":1})",
         [&] { return driver.get_item_template_list({"i"}).first; },
         {"get_item_template_list() unexpected data type;",
          R"(get_item_template_list() exception: member "data" has an unexpected type;)"}},
        {"template list null without max", "get_item_template_list", "POST", R"({"code":0,"data":null})",
         [&] { return driver.get_item_template_list({"i"}).first; },
         {R"(get_item_template_list() exception: member "max" is missing;)"}},
        {"extra info member as number", "get_extra_info", "GET", R"({"code":0,"data":{"store_id":12}})",
         [&] { return driver.get_extra_info().first; },
         {R"(get_extra_info() exception: member "store_id" is not a string;)"}},
        {"status as text", "export_template_status", "GET", R"({"code":0,"msg":"","filename":"","status":"3"})",
         [&] { return driver.export_template_status().first; },
         {R"(export_template_status() exception: member "status" is not an integer;)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("case: ") + row.name);
        // Rows for the same operation register the path again, so each call meets the reply of its
        // own row.
        peer.on(row.method, std::string("/api/") + row.op, reply(row.replyBody));
        const LogWindow log;
        EXPECT_EQ(row.call(), -6103);
        // The rows list only the error lines. The call line is put in front here, because the
        // driver logs the call before it looks at the reply.
        Lines expected = row.errorLines;
        const std::string op = row.op;
        // Of the operations in this table only get_item_template_list takes an argument, and its
        // rows pass the id i, so its call line differs from the others.
        const std::string callLine = op == "get_item_template_list" ? op + "() called with id: i;" : op + "() called;";
        expected.insert(expected.begin(), callLine);
        EXPECT_EQ(log.lines(), expected);
    }
}

// Members of local requests and texts of camera replies reach the log with their control
// characters escaped: a value can never end its line and forge the next one.
TEST_F(DriverTest, OutsideTextCannotForgeLogLines) {
    // Has the shape of a complete log line with time, logger and level, so it would pass for a
    // real entry if it ever stood at the start of a line.
    const std::string forged = "[2025-11-07 12:00:00.123] [daily_logger] [info] Shutdown complete";
    peer.on("GET", "/api/export_template_status",
            reply(R"({"code":0,"msg":"ok\r\n)" + forged + R"(","filename":"t\u0000.evo","status":3})"));
    LogWindow log;
    // Here the line break is in the argument itself, so the other way in is covered too: text from
    // a local request.
    driver.delete_item({"i1\r\n" + forged});
    driver.export_template_status();
    // The control characters must appear as visible text, \r\n and \x00. The forged words stay
    // readable, but inside the line they belong to.
    EXPECT_EQ(log.lines(), (Lines{"delete_item() called with id: i1\\r\\n" + forged + ";",
                                  "export_template_status() called;",
                                  "export_template_status() completed; msg=ok\\r\\n" + forged +
                                      ", filename=t\\x00.evo, status=3;"}));
    // The file is searched directly as well, so the result does not depend on how the log reader
    // splits lines.
    const std::string file = quorbal::Testing::readFile(quorbal::Testing::todayLogPath());
    EXPECT_EQ(file.find("\n" + forged), std::string::npos) << "no line of the file starts with the forged text";
    EXPECT_EQ(file.find('\0'), std::string::npos);
}

// Covers two kinds of failure reported by the other side: an HTTP error status and a non-zero code
// inside a proper reply. Both reach the caller unchanged.
TEST_F(DriverTest, StatusAndCameraCodesArePassedOn) {
    peer.on("POST", "/api/reboot", reply("not read", 404, "text/plain"));
    // The body is a valid reply with code 0, yet the status 500 decides: the values must not be
    // used.
    peer.on("GET", "/api/get_calib", reply(R"({"code":0,"data":{"left":1,"top":2,"width":3,"height":4}})", 500));
    const auto expectEmptyCalib = [&](int expectedCode) {
        const auto [code, res] = driver.get_calib();
        EXPECT_EQ(code, expectedCode);
        // The scripted values are all positive and add up to 10, so a sum of 0 means that none of
        // them got through.
        EXPECT_EQ(res.left + res.top + res.width + res.height, 0);
    };
    LogWindow log;
    EXPECT_EQ(driver.reboot(), 404);
    expectEmptyCalib(500);
    EXPECT_EQ(log.lines(), (Lines{"reboot() called;", "reboot() network failed: code = 404;", "get_calib() called;",
                                  "get_calib() network failed: code = 500;"}));

    peer.on("POST", "/api/reboot", reply(R"({"code":-6117})"));
    peer.on("GET", "/api/get_calib", reply(R"({"code":-6117,"data":{"left":1,"top":2,"width":3,"height":4}})"));
    // Starts a new window, so that the four lines of the HTTP failures above are not counted
    // again.
    log = LogWindow();
    EXPECT_EQ(driver.reboot(), -6117);
    expectEmptyCalib(-6117);
    // A command passes the camera's code on without a line of its own, while the query adds one
    // that says it failed. The missing line for reboot is expected.
    EXPECT_EQ(log.lines(), (Lines{"reboot() called;", "get_calib() called;", "get_calib() failed: code = -6117;"}));
}

// get_image() can receive a picture or a JSON error under any status, so it has to decide by
// content type how to read the body.
TEST_F(DriverTest, ImageIsToldApartByContentType) {
    struct Row {
        const char* name;
        ScriptedReply scripted;
        int code;
        std::string bytes;
        Lines lines;
    };
    // The type is looked at before the status. An image/jpeg body counts as a picture even with
    // 404, and an empty one is a success with 0 bytes. A JSON body is parsed even with 500, so a
    // broken one gives -6103 and not 500. Only for another or a missing type is the status
    // returned. In the first row -6103 is the camera's own code, in the last it comes from the
    // failed parse.
    const Row rows[] = {
        {"JSON error object", reply(R"({"code":-6103,"msg":"Camera lost"})", 200, "application/json; charset=utf-8"),
         -6103, "", {"get_image() called;", "get_image() failed: error code = -6103;"}},
        {"picture with an error status", reply(std::string("\xFF\xD8\xFF\0x", 5), 404, "image/jpeg"), 0,
         std::string("\xFF\xD8\xFF\0x", 5), {"get_image() called;", "get_image() completed: 5 bytes received;"}},
        {"error page", reply("Internal Server Error", 500, "text/plain"), 500, "",
         {"get_image() called;", "get_image() network failed: code = 500;"}},
        {"error without a type", reply("", 503, ""), 503, "",
         {"get_image() called;", "get_image() network failed: code = 503;"}},
        {"empty picture", reply("", 200, "image/jpeg"), 0, "",
         {"get_image() called;", "get_image() completed: 0 bytes received;"}},
        {"JSON error that is not an envelope", reply("{oops", 500, "application/json"), -6103, "",
         {"get_image() called;", "get_image() exception: reply is not JSON: syntax error;"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("case: ") + row.name);
        peer.on("POST", "/api/get_image", row.scripted);
        const LogWindow log;
        const auto [code, bytes] = driver.get_image();
        EXPECT_EQ(code, row.code);
        // The bytes are compared with their full length, so the zero byte inside the picture does
        // not cut the comparison short.
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.bytes);
        EXPECT_EQ(peer.lastRequest().body, "null");
        EXPECT_EQ(log.lines(), row.lines);
    }
}

// The download goes straight into a stream supplied by the caller; the returned object carries
// only the status, the headers and the number of bytes.
TEST_F(DriverTest, DownloadWritesTheWholeReplyToTheFile) {
    // The eight bytes contain a zero, so a download that treated the content as a C string would
    // stop after EVO.
    peer.on("GET", "/download/t1.evo", reply(std::string("EVO\0data", 8), 200, "application/octet-stream"));
    peer.on("GET", "/download/missing.evo", reply("no such file", 404, "text/plain"));
    const LogWindow log;

    std::ostringstream okFile;
    const auto [okCode, file] = driver.download_template("t1.evo", okFile);
    EXPECT_EQ(okCode, 0);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(okFile.str(), std::string("EVO\0data", 8));
    EXPECT_EQ(file.bodyBytes, 8u);
    // The content went to the stream and is not kept a second time in memory; callers must take it
    // from the stream and its size from bodyBytes.
    EXPECT_TRUE(file.body.empty());
    EXPECT_EQ(file.headers.at("Content-Type"), "application/octet-stream");

    std::ostringstream missingFile;
    const auto [missingCode, missing] = driver.download_template("missing.evo", missingFile);
    // A 404 turns into -6207, with the HTTP status still available in the result.
    EXPECT_EQ(missingCode, -6207);
    EXPECT_EQ(missing.status, 404);
    // The body of an error reply is written to the stream too. A caller therefore has to look at
    // the code before treating the stream as a template. The log calls the exchange completed,
    // with the 12 bytes of this text.
    EXPECT_EQ(missingFile.str(), "no such file");
    EXPECT_EQ(log.lines(), (Lines{"download_template() called with file: t1.evo;",
                                  "download_template() completed, response size: 8;",
                                  "download_template() called with file: missing.evo;",
                                  "download_template() completed, response size: 12;"}));

    // Nothing listens on this port, so the connection itself fails. A separate driver is needed
    // because the fixture's driver is tied to the running peer.
    const SightraDriver lost("127.0.0.1", quorbal::Testing::closedPort(), kTimeout);
    const LogWindow lostLog;
    std::ostringstream lostFile;
    const auto [lostCode, nothing] = lost.download_template("t1.evo", lostFile);
    EXPECT_EQ(lostCode, -6207);
    // Zero stands for no HTTP reply at all, which sets this apart from the 404 above although both
    // give -6207.
    EXPECT_EQ(nothing.status, 0);
    EXPECT_TRUE(nothing.headers.empty());
    EXPECT_TRUE(nothing.body.empty());
    const Lines lines = lostLog.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Only the beginning is compared, because the rest is the text of the connection error and is
    // not fixed by this test.
    EXPECT_EQ(lines[1].rfind("download_template() exception: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("Camera 127.0.0.1:", 0), 0u) << lines[2];
}

TEST(DriverFailureTest, ReplyAboveItsBoundIsAFailedExchange) {
    const std::string jsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    const std::string imageHead = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n";
    // Filler for bodies without end. Its content does not matter, since each row must fail on size
    // before anything is parsed.
    const std::string spaces(64 * 1024, ' ');
    struct Row {
        const char* name;
        std::string head;  // the body that follows never ends
        std::function<int(const SightraDriver&)> call;
        int code;
        std::string errorLine;
    };
    // Each announced length is one byte above the limit: 16 MiB is 16777216, and the row announces
    // 16777217. The rows without end send no Content-Length, so there the driver has to count what
    // arrives and stop by itself; checking the header alone would never end them. Envelopes,
    // pictures and template files have limits of their own.
    const Row rows[] = {
        {"envelope announced above 16 MiB", jsonHead + "Content-Length: 16777217\r\n\r\n",
         [](const SightraDriver& camera) { return camera.get_calib().first; }, -6103,
         "get_calib() exception: the reply body is larger than 16777216 bytes;"},
        {"envelope without end", jsonHead + "\r\n", [](const SightraDriver& camera) { return camera.reboot(); },
         -6103, "reboot() exception: the reply body is larger than 16777216 bytes;"},
        {"picture announced above 32 MiB", imageHead + "Content-Length: 33554433\r\n\r\n",
         [](const SightraDriver& camera) { return camera.get_image().first; }, -6103,
         "get_image() exception: the reply body is larger than 33554432 bytes;"},
        {"picture without end", imageHead + "\r\n",
         [](const SightraDriver& camera) { return camera.get_image().first; }, -6103,
         "get_image() exception: the reply body is larger than 33554432 bytes;"},
        {"template file announced above 512 MiB",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 536870913\r\n\r\n",
         [](const SightraDriver& camera) {
             std::ostringstream file;
             const int code = camera.download_template("t1.evo", file).first;
             // The announced length is already too large, so the download must be refused before
             // anything is written to the caller's stream.
             EXPECT_TRUE(file.str().empty());
             return code;
         },
         -6207, "download_template() exception: the reply body is larger than 536870912 bytes;"},
    };
    for (const Row& row : rows) {
        // Each row gets a peer and a driver of its own, so a connection broken off in one row
        // cannot disturb the next.
        quorbal::Testing::RawReplyPeer camera(row.head, spaces, 0);
        const SightraDriver driver("127.0.0.1", camera.port(), kTimeout);
        const LogWindow log;
        EXPECT_EQ(row.call(driver), row.code) << "case: " << row.name;
        const Lines lines = log.lines();
        // Guards back() below, which must not be called on an empty list.
        ASSERT_FALSE(lines.empty()) << "case: " << row.name;
        // As the exception is the last line, no line follows that says the camera stopped
        // answering: a reply that is too large is a failed exchange, but the camera did answer.
        EXPECT_EQ(lines.back(), row.errorLine) << "case: " << row.name;
    }
}

TEST(DriverFailureTest, PictureLargerThanAnEnvelopeArrivesWhole) {
    FakeHttpPeer camera;
    // 20 MiB lies between the two limits, above the 16 MiB for an envelope and below the 32 MiB
    // for a picture. If the smaller limit were applied to pictures, this call would fail.
    const std::string picture(20 * 1024 * 1024, '\xd8');
    camera.on("POST", "/api/get_image", reply(picture, 200, "image/jpeg"));
    // 20 MiB under a sanitizer on a busy machine may take longer than the usual time-out.
    const SightraDriver driver("127.0.0.1", camera.port(), std::chrono::seconds(30));
    const auto [code, bytes] = driver.get_image();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bytes.size(), picture.size());
}

TEST(DriverFailureTest, UnreachableOrBrokenCameraGivesCameraLost) {
    FakeHttpPeer slow;
    ScriptedReply late = reply(R"({"code":0})");
    // Longer than the time-out of 300 ms and also than the 1200 ms allowed below, so a driver that
    // waited for this reply would be caught.
    late.delayMs = 1500;
    slow.on("POST", "/api/reboot", late);
    ScriptedReply hangUp = reply("");
    hangUp.hangUp = true;
    slow.on("POST", "/api/manual_sync", hangUp);
    // Announces 40 bytes and sends the 10 of {"code":0}. What arrives is complete JSON with a
    // success code, so only the announced length shows that the reply was cut.
    quorbal::Testing::RawReplyPeer cut("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"code\":0}");
    quorbal::Testing::RawReplyPeer garbage("garbage\r\n\r\n");

    struct Row {
        const char* name;
        std::string address;
        int port;
        std::function<int(const SightraDriver&)> call;
        const char* op;
    };
    // Each row breaks the exchange at a different stage: connecting, waiting, before the first
    // byte, inside the body, and at the status line. The caller sees the same code for all of
    // them.
    const Row rows[] = {
        {"connection refused", "127.0.0.1", quorbal::Testing::closedPort(),
         [](const SightraDriver& d) { return d.get_calib().first; }, "get_calib"},
        {"no reply within the time-out", "127.0.0.1", slow.port(), [](const SightraDriver& d) { return d.reboot(); },
         "reboot"},
        {"connection closed without a reply", "127.0.0.1", slow.port(),
         [](const SightraDriver& d) { return d.manual_sync(); }, "manual_sync"},
        {"body cut short", "127.0.0.1", cut.port(), [](const SightraDriver& d) { return d.reboot(); }, "reboot"},
        {"not HTTP", "127.0.0.1", garbage.port(), [](const SightraDriver& d) { return d.get_image().first; },
         "get_image"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("case: ") + row.name);
        // A driver for each row, so that each reports the stop anew, also the two rows that talk
        // to the same port.
        const SightraDriver driver(row.address, row.port, std::chrono::milliseconds(300));
        const LogWindow log;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(row.call(driver), -6103);
        // Leaves 900 ms beyond the time-out for a busy machine, yet stays below the 1500 ms of the
        // late reply.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
        const Lines lines = log.lines();
        // No HTTP reply, whole and readable, is no answer: the camera stops answering, said once.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], std::string(row.op) + "() called;");
        // The cause after the colon differs between the rows and is printed on a mismatch, but
        // only the operation and the form of the line are fixed.
        EXPECT_EQ(lines[1].rfind(std::string(row.op) + "() exception: ", 0), 0u) << lines[1];
        EXPECT_NE(lines[2].find("stopped answering"), std::string::npos) << lines[2];
    }
}

TEST_F(DriverTest, ConcurrentCallsGetTheirOwnReplies) {
    // Atomic because the two requests may be handled on different threads of the peer.
    std::atomic<int> served{0};
    peer.on("GET", "/api/get_result", [&served](const quorbal::Testing::RecordedRequest&) {
        // The number is taken once from the increment. Reading served again later could return the
        // other request's number, and both replies would carry the same sid.
        const int n = ++served;
        ScriptedReply scripted = reply(R"({"code":0,"data":{"items":[],"sid":"s)" + std::to_string(n) + "\"}}");
        scripted.delayMs = 100;  // both calls are in flight together
        return scripted;
    });
    // The first result is written by the other thread and may be read only after the join; the
    // second belongs to this thread.
    std::pair<int, GetResultRes> first, second;
    std::thread other([&] { first = driver.get_result(); });
    second = driver.get_result();
    other.join();
    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(second.first, 0);
    // Which call gets s1 and which s2 is up to chance, so only the difference is checked. Equal
    // values would mean that one reply reached both callers.
    EXPECT_NE(first.second.sid, second.second.sid);
    EXPECT_EQ(served.load(), 2);
}

}  // namespace
