/*
 * Runs the camera routes of a live server against a scripted camera and checks both ends: the
 * request the camera received and the reply the client got. Each test sets replies on `camera_`,
 * sends requests through `call`, mostly from a table of cases, and compares the outcome. Failures
 * come in two forms: an envelope with a code, usually under status 200, or a bare HTTP error with
 * an empty body. Scripts, recorded requests and log lines last through a test, so loops that count
 * requests per case clear them first. Pointing the server at another port comes last, since the
 * scripted camera is not reached from then on.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "data_folders.h"
#include "log_reader.h"
#include "raw_reply_peer.h"

namespace quorbal::Testing {
namespace {

// The camera's bare success. The agent adds `data` as null on its way to the client, so rows that
// script this reply expect `kPlain`.
constexpr const char* kOk = R"({"code":0})";
constexpr const char* kPlain = R"({"code":0,"data":null})";

using CameraRoutes = CameraServerFixture;

// Fills in the four members these tests vary and leaves the others, such as the delay, at their
// defaults.
ScriptedReply cameraReply(int status, const std::string& reason, const std::string& contentType,
                          const std::string& body) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = reason;
    reply.contentType = contentType;
    reply.body = body;
    return reply;
}

// Checks two conversions per route: the client's loosely typed members become the types the camera
// takes, and the camera's reply is written out again in the agent's own layout. For `delete_item`,
// `{"id":15}` has to reach the camera as `{"id":"15"}`, while `set_sync_limit` turns the text "5"
// into the number 5.
TEST_F(CameraRoutes, EachRouteConvertsItsRequestAndShapesTheCameraReply) {
    const struct {
        const char* name;
        const char* method;
        const char* command;
        const char* body;
        // Kept apart from `method` because the agent may use another method towards the camera.
        // The two agree in each row here; the picture route, tested further down, is a GET that
        // becomes a POST.
        const char* cameraMethod;
        const char* cameraBody;  // nullptr: not checked
        const char* cameraReply;
        // Compared character by character, so it fixes the order of the members too. They come out
        // sorted by byte value, capitals before small letters: the camera sends `sid` before
        // `image` and the client gets `image` first, and `masterSN` precedes `mastersyncPort`.
        const char* expected;
    } routes[] = {
        {"add_item_template, number id as text", "POST", "add_item_template", R"({"id":15})", "POST", R"({"id":"15"})",
         R"({"code":0,"data":{"sid":"t1","image":"aGk="}})", R"({"code":0,"data":{"image":"aGk=","sid":"t1"}})"},
        {"get_item_template_list, flat", "POST", "get_item_template_list", R"({"id":"A"})", "POST", R"({"id":"A"})",
         R"({"code":0,"data":["s1","s2"],"max":10})", R"({"code":0,"data":["s1","s2"],"max":10})"},
        {"delete_item_template", "POST", "delete_item_template", R"({"id":"A","sid":"s1"})", "POST",
         R"({"id":"A","sid":"s1"})", kOk, kPlain},
        {"get_item_list, array data", "GET", "get_item_list", "", "GET", nullptr,
         R"({"code":0,"data":[{"id":"A","count":2}]})", R"({"code":0,"data":[{"count":2,"id":"A"}]})"},
        {"delete_item, number id as text", "POST", "delete_item", R"({"id":15})", "POST", R"({"id":"15"})", kOk,
         kPlain},
        {"clear_all_template ignores its body", "POST", "clear_all_template", "not json", "POST", nullptr, kOk, kPlain},
        {"export_template without ids", "POST", "export_template", "{}", "POST", R"({"ids":[]})", kOk, kPlain},
        {"export_template ids as texts", "POST", "export_template", R"({"ids":["a",7]})", "POST",
         R"({"ids":["a","7"]})", kOk, kPlain},
        {"export_template_status, flat", "GET", "export_template_status", "", "GET", nullptr,
         R"({"code":0,"msg":"done","filename":"f.evo","status":2})",
         R"({"code":0,"filename":"f.evo","msg":"done","status":2})"},
        {"import_template_status, flat", "GET", "import_template_status", "", "GET", nullptr,
         R"({"code":0,"msg":"m","status":1})", R"({"code":0,"msg":"m","status":1})"},
        {"set_sync_normal, text bool", "POST", "set_sync_normal", R"({"upload":true,"download":"false"})", "POST",
         R"({"upload":true,"download":false})", kOk, kPlain},
        {"set_sync_master, number bools", "POST", "set_sync_master", R"({"upload":1,"download":0})", "POST",
         R"({"upload":true,"download":false})", kOk, kPlain},
        {"set_sync_slave without port", "POST", "set_sync_slave",
         R"({"upload":false,"download":true,"masterIP":"10.0.0.2"})", "POST",
         R"({"upload":false,"download":true,"masterIP":"10.0.0.2"})", kOk, kPlain},
        {"set_sync_slave with a number port", "POST", "set_sync_slave",
         R"({"upload":false,"download":true,"masterIP":"10.0.0.2","mastersyncPort":9000})", "POST",
         R"({"upload":false,"download":true,"masterIP":"10.0.0.2","mastersyncPort":"9000"})", kOk, kPlain},
        {"manual_sync", "POST", "manual_sync", "", "POST", nullptr, kOk, kPlain},
        {"get_sync_status", "GET", "get_sync_status", "", "GET", nullptr,
         R"({"code":0,"data":{"count":3,"message":"ok","synctime":"t"}})",
         R"({"code":0,"data":{"count":3,"message":"ok","synctime":"t"}})"},
        {"get_sync_limit is a POST", "POST", "get_sync_limit", "", "POST", nullptr,
         R"({"code":0,"data":{"limit":7}})", R"({"code":0,"data":{"limit":7}})"},
        {"set_sync_limit, numeric text", "POST", "set_sync_limit", R"({"limit":"5"})", "POST", R"({"limit":5})", kOk,
         kPlain},
        {"set_sold_out_limit", "POST", "set_sold_out_limit", R"({"day":3})", "POST", R"({"day":3})", kOk, kPlain},
        {"set_predict_speed, number as text", "POST", "set_predict_speed", R"({"speed":2})", "POST",
         R"({"speed":"2"})", kOk, kPlain},
        {"set_max_result", "POST", "set_max_result", R"({"num":4})", "POST", R"({"num":4})", kOk, kPlain},
        {"set_time", "POST", "set_time", R"({"sec":100,"usec":"7"})", "POST", R"({"sec":100,"usec":7})", kOk, kPlain},
        {"get_device_info, missing optional texts empty", "GET", "get_device_info", "", "GET", nullptr,
         R"({"code":0,"data":{"app":"a","engine":"e","firmware":"f","item_count":5,"learnMode":1,"masterIP":"m",
            "masterSN":"ms","soldOutLimit":3,"max_result_num":5,"predict_speed":"fast","sn":"SN","sync":"s",
            "sync_mode":"normal","sync_limit":9,"upload":true,"download":false}})",
         R"({"code":0,"data":{"app":"a","board":"","download":false,"engine":"e","firmware":"f","item_count":5,)"
         R"("learnMode":1,"masterIP":"m","masterSN":"ms","mastersyncPort":"","max_result_num":5,"predict_speed":"fast",)"
         R"("sn":"SN","soldOutLimit":3,"sync":"s","sync_limit":9,"sync_mode":"normal","upload":true}})"},
        {"set_extra_info, only the members given", "POST", "set_extra_info", R"({"store_name":"S","store_id":12})",
         "POST", R"({"store_name":"S","store_id":"12"})", kOk, kPlain},
        {"get_extra_info", "GET", "get_extra_info", "", "GET", nullptr,
         R"({"code":0,"data":{"store_name":"S","store_id":"1"}})",
         R"({"code":0,"data":{"store_id":"1","store_name":"S"}})"},
        {"set_calib, numeric text", "POST", "set_calib", R"({"top":"10","left":1,"height":2,"width":3})", "POST",
         R"({"top":10,"left":1,"height":2,"width":3})", kOk, kPlain},
        {"get_calib", "GET", "get_calib", "", "GET", nullptr, R"({"code":0,"data":{"left":1,"top":2,"width":3,"height":4}})",
         R"({"code":0,"data":{"height":4,"left":1,"top":2,"width":3}})"},
        {"reset_device", "POST", "reset_device", "", "POST", nullptr, kOk, kPlain},
        {"reboot", "POST", "reboot", "", "POST", nullptr, kOk, kPlain},
        {"offline_upgrade_status", "GET", "offline_upgrade_status", "", "GET", nullptr,
         R"({"code":0,"msg":"m","status":3})", R"({"code":0,"msg":"m","status":3})"},
        {"enable_internet_once", "POST", "enable_internet_once", "", "POST", nullptr, kOk, kPlain},
        {"set_learnmode", "POST", "set_learnmode", R"({"mode":1})", "POST", R"({"mode":1})", kOk, kPlain},
        {"get_learnmode", "GET", "get_learnmode", "", "GET", nullptr, R"({"code":0,"data":{"mode":1}})",
         R"({"code":0,"data":{"mode":1}})"},
        {"get_board_info", "GET", "get_board_info", "", "GET", nullptr,
         R"({"code":0,"data":{"board":"b","clientID":"c","engine":"e","firmware":"f","sn":"s","syncMode":"m"}})",
         R"({"code":0,"data":{"board":"b","clientID":"c","engine":"e","firmware":"f","sn":"s","syncMode":"m"}})"},
    };
    for (const auto& route : routes) {
        const std::string path = std::string("/api/") + route.command;
        // Without this the count below would include the earlier rows' requests.
        camera_.clearRequests();
        camera_.on(route.cameraMethod, path, cameraReply(200, "", "application/json", route.cameraReply));
        const auto reply = call(route.method, path, route.body);
        EXPECT_EQ(reply.status, 200) << "case: " << route.name;
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << "case: " << route.name;
        EXPECT_EQ(reply.body, route.expected) << "case: " << route.name;
        // Stops the test before `lastRequest` is read when the camera heard nothing. A count above
        // 1 would mean that the agent repeated a call, which for a command such as `reboot` is not
        // harmless.
        ASSERT_EQ(camera_.requestCount(), 1u) << "case: " << route.name;
        const auto sent = camera_.lastRequest();
        EXPECT_EQ(sent.method + " " + sent.path, std::string(route.cameraMethod) + " " + path) << "case: " << route.name;
        if (route.cameraBody != nullptr) {
            // What the camera gets is compared in canonical form, so here, unlike in the reply to
            // the client, the order of members is free.
            EXPECT_EQ(canonicalJson(sent.body), canonicalJson(route.cameraBody)) << "case: " << route.name;
        }
    }
}

// Whatever shape a route's success has, a failure is reduced to `code` and a null `data`, and the
// client still sees status 200.
TEST_F(CameraRoutes, CameraFailuresArePlainEnvelopesInEveryShape) {
    const struct {
        const char* name;
        const char* method;
        const char* command;
        // The HTTP status the camera answers with. When it is an error, its number becomes the
        // code: 503 gives `{"code":503,"data":null}`. Under a 200, the camera's own code, such as
        // -6117, is passed on unchanged.
        int status;
        const char* cameraReply;
        const char* expected;
    } failures[] = {
        {"data object, camera code", "GET", "get_calib", 200, R"({"code":-6117})", R"({"code":-6117,"data":null})"},
        {"flat, HTTP status", "POST", "get_item_template_list", 503, "", R"({"code":503,"data":null})"},
        {"data array, camera code", "GET", "get_item_list", 200, R"({"code":-6202})", R"({"code":-6202,"data":null})"},
        {"flat status, camera code", "GET", "export_template_status", 200, R"({"code":-6210})",
         R"({"code":-6210,"data":null})"},
        {"code", "POST", "reboot", 200, R"({"code":-6213})", R"({"code":-6213,"data":null})"},
    };
    for (const auto& row : failures) {
        const std::string path = std::string("/api/") + row.command;
        camera_.on(row.method, path, cameraReply(row.status, "", "application/json", row.cameraReply));
        // The same body goes with each row for the sake of `get_item_template_list`, whose request
        // to the camera carries an id.
        const auto reply = call(row.method, path, R"({"id":"A"})");
        EXPECT_EQ(reply.status, 200) << "case: " << row.name;
        EXPECT_EQ(reply.body, row.expected) << "case: " << row.name;
    }

    // Nothing listens on this port, so there is neither a status nor a code to pass on and the
    // agent answers with its own -6103.
    pointCameraAt(closedPort());
    EXPECT_EQ(call("GET", "/api/get_device_info").body, R"({"code":-6103,"data":null})");
}

// The body is a JSON object in each row, but a member is missing, null, of the wrong kind or out
// of range. The agent answers that itself with a -6200 envelope; a body that is no JSON object at
// all gets a bare 500 in the next test.
TEST_F(CameraRoutes, UnreadableRequiredMembersAnswerMinus6200WithoutTheCamera) {
    const struct {
        const char* command;
        // Numeric text is accepted only if the whole of it is a number, so "1x" fails where "5"
        // passes elsewhere. The limit 5000000000 lies above 2147483647, the largest signed 32-bit
        // value. The twenty-digit product code is beyond even an unsigned 64-bit number, which
        // ends at 18446744073709551615.
        const char* body;
    } requests[] = {
        {"delete_item", "{}"},
        {"add_item_template", R"({"id":null})"},
        {"delete_item_template", R"({"id":"A"})"},
        {"set_calib", R"({"top":"x","left":1,"height":2,"width":3})"},
        {"set_sync_normal", R"({"upload":true})"},
        {"set_sync_slave", R"({"upload":true,"download":true})"},
        {"set_sync_slave", R"({"upload":true,"download":true,"masterIP":"m","mastersyncPort":{}})"},
        {"set_time", R"({"sec":{},"usec":1})"},
        {"set_sync_limit", R"({"limit":[1]})"},
        {"set_sync_limit", R"({"limit":5000000000})"},
        {"set_learnmode", R"({"mode":"1x"})"},
        {"result_feedback", R"({"id":"A"})"},
        {"result_feedback", R"({"sid":"s","id":"A","top_recognition":[1]})"},
        {"result_feedback", R"({"sid":"s","id":"A","top_recognition":[{"product_rate":"abc"}]})"},
        // Product codes the monitoring service could only receive as 0.
        {"result_feedback", R"({"sid":"s","id":"ABC-17"})"},
        {"result_feedback", R"({"sid":"s","id":""})"},
        {"result_feedback", R"({"sid":"s","id":"99999999999999999999"})"},
        {"result_feedback", R"({"sid":"s","id":"1.5"})"},
        {"result_feedback", R"({"sid":"s","id":"17","top_recognition":[{"product_code":"X1"}]})"},
    };
    for (const auto& request : requests) {
        const auto reply = call("POST", std::string("/api/") + request.command, request.body);
        EXPECT_EQ(reply.status, 200) << "case: " << request.command << " " << request.body;
        EXPECT_EQ(reply.body, R"({"code":-6200,"data":null})") << "case: " << request.command << " " << request.body;
    }
    // One check after the loop covers all rows, as nothing cleared the recorded requests in
    // between.
    EXPECT_EQ(camera_.requestCount(), 0u);
}

// These requests get no envelope. A body that cannot be parsed or has the wrong kind of value in
// these places gives 500, and a path or method without a route gives 404. Compare `delete_item`:
// `{}` is answered 200 with -6200, `[1]` is answered 500.
TEST_F(CameraRoutes, UnmappedFailuresAndUnknownRoutes) {
    const struct {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
        int status;
    } requests[] = {
        {"body not JSON", "POST", "/api/delete_item", "{\"id\":", 500},
        {"root not an object", "POST", "/api/delete_item", "[1]", 500},
        {"ids not an array", "POST", "/api/export_template", R"({"ids":5})", 500},
        {"ids element not a text", "POST", "/api/export_template", R"({"ids":[{}]})", 500},
        {"extra info member not a text", "POST", "/api/set_extra_info", R"({"store_id":[1]})", 500},
        {"get_sync_limit by GET", "GET", "/api/get_sync_limit", "", 404},
        {"get_result by POST", "POST", "/api/get_result", "", 404},
        {"get_image by POST", "POST", "/api/get_image", "", 404},
        {"import_template by GET", "GET", "/api/import_template", "", 404},
        {"unknown command", "POST", "/api/reboot_now", "", 404},
    };
    for (const auto& request : requests) {
        const auto reply = call(request.method, request.path, request.body);
        EXPECT_EQ(reply.status, request.status) << "case: " << request.name;
        // The client learns nothing but the status; the reason goes to the log, which the next
        // test reads.
        EXPECT_EQ(reply.body, "") << "case: " << request.name;
    }
    EXPECT_EQ(camera_.requestCount(), 0u);
}

// The log has to name the route and the reason without repeating what the client sent. The marker
// text is placed once in a body and once in a query string, the two places from which it could
// leak.
TEST_F(CameraRoutes, UnmappedFailuresSayInTheLogWhichRequestFailedAndWhy) {
    const struct {
        const char* path;
        const char* body;
        const char* line;  // its start, up to the reason's own text
    } requests[] = {
        {"/api/delete_item", R"({"id":"TOPSECRET)", "Request POST /api/delete_item failed: the body is not JSON;"},
        {"/api/set_calib", "top=1&left=2", "Request POST /api/set_calib failed: the body is not JSON;"},
        {"/api/delete_item?x=TOPSECRET", "[1,2,3]",
         "Request POST /api/delete_item failed: a JSON value is not of the kind the route reads"},
        {"/api/agent/get_statistic", R"({"requestType":"WEEKS"})", "Request POST /api/agent/get_statistic failed: "},
    };
    for (const auto& request : requests) {
        EXPECT_EQ(call("POST", request.path, request.body).status, 500) << "case: " << request.path;
        const auto messages = logMessages();
        // `rfind` with position 0 matches only at the start of a message. Two rows use
        // /api/delete_item, but their expected reasons differ, so neither can be satisfied by the
        // other's line.
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& message) { return message.rfind(request.line, 0) == 0; }))
            << "case: " << request.line;
    }
    // Runs over the whole log after all rows, so it also catches a failure line other than the
    // expected one. Messages that do not start with `Request ` are not looked at.
    for (const std::string& message : logMessages()) {
        if (message.rfind("Request ", 0) == 0) {
            EXPECT_EQ(message.find("TOPSECRET"), std::string::npos) << "a body or a query in: " << message;
        }
    }
}

// An upload is unpacked by the agent and sent on in a multipart body of its own. If the unpacking
// fails at some step, the client gets -6210, the log names that step and the camera is not called.
TEST_F(CameraRoutes, UploadsSendOnlyTheFirstPartOrAnswerMinus6210) {
    // 3145728 bytes, to show that a file of several megabytes passes through whole.
    const std::string big(3 * 1024 * 1024, 'z');
    const struct {
        const char* name;
        const char* command;
        std::string contentType;
        // The file starts after the blank line that ends the part's headers and stops at the CRLF
        // before the next delimiter. In the empty-file row these two places meet, which leaves
        // zero bytes and counts as a failure. A CRLF inside the file, as in `FIRST\r\nline`, is
        // part of the data.
        std::string body;
        std::string logLine;  // empty: the upload goes through
        std::string sent;     // bytes the camera must receive
    } uploads[] = {
        {"no boundary parameter", "import_template", "multipart/form-data", "--B\r\n\r\nx\r\n--B--",
         "Boundary not found in Content-Type", ""},
        {"boundary missing from the body", "import_template", "multipart/form-data; boundary=B", "no parts here",
         "Boundary not found in request body", ""},
        {"no blank line after the part headers", "offline_upgrade", "multipart/form-data; boundary=B",
         "--B\r\nContent-Type: x\r\nabc", "File data start not found", ""},
        {"truncated before the closing delimiter", "import_template", "multipart/form-data; boundary=B",
         "--B\r\nContent-Type: x\r\n\r\nabc", "File data end not found", ""},
        {"empty file", "offline_upgrade", "multipart/form-data; boundary=B", "--B\r\n\r\n\r\n--B--",
         "Invalid file data range", ""},
        {"two parts", "import_template", "multipart/form-data; boundary=XyZ",
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nFIRST\r\nline\r\n--XyZ\r\n\r\nSECOND\r\n--XyZ--",
         "", "FIRST\r\nline"},
        {"large firmware", "offline_upgrade", "multipart/form-data; boundary=B", "--B\r\n\r\n" + big + "\r\n--B--\r\n",
         "", big},
    };
    // Any upload that reaches the camera succeeds, so a malformed one that was sent on would show
    // up as `kPlain` in place of -6210.
    camera_.setDefault(cameraReply(200, "", "application/json", kOk));
    for (const auto& upload : uploads) {
        camera_.clearRequests();
        const auto reply = call("POST", std::string("/api/") + upload.command, upload.body, upload.contentType);
        EXPECT_EQ(reply.status, 200) << "case: " << upload.name;
        // An empty `logLine` marks the rows that must succeed. The log is not reset between rows,
        // which works because each failing row expects a different text.
        if (!upload.logLine.empty()) {
            EXPECT_EQ(reply.body, R"({"code":-6210,"data":null})") << "case: " << upload.name;
            EXPECT_TRUE(logContains(upload.logLine)) << "case: " << upload.name;
            EXPECT_EQ(camera_.requestCount(), 0u) << "case: " << upload.name;
            continue;
        }
        EXPECT_EQ(reply.body, kPlain) << "case: " << upload.name;
        ASSERT_EQ(camera_.requestCount(), 1u) << "case: " << upload.name;
        const auto sent = camera_.lastRequest();
        EXPECT_EQ(sent.path, std::string("/api/") + upload.command) << "case: " << upload.name;
        // The camera's multipart body carries the bytes between its own part header and boundary.
        const auto start = sent.body.find("\r\n\r\n");
        // Also guards the arithmetic below: `npos + 4` would wrap round to 3 and the comparison
        // would start at a meaningless place.
        ASSERT_NE(start, std::string::npos) << "case: " << upload.name;
        // Skips the four bytes of the blank line and compares as many bytes as the file has, 11
        // for `FIRST\r\nline`. What follows, such as the camera's closing boundary, is not
        // compared.
        EXPECT_EQ(sent.body.compare(start + 4, upload.sent.size(), upload.sent), 0) << "case: " << upload.name;
        // Matters for the row with two parts, where the comparison above would not notice a second
        // part sent after the first.
        EXPECT_EQ(sent.body.find("SECOND"), std::string::npos) << "case: " << upload.name;
    }
}

// The picture route differs from the others: success is the raw bytes without an envelope, and
// failure is a real HTTP 500 whose envelope has `msg` and no `data`.
TEST_F(CameraRoutes, ImageIsRelayedRawOrAnswered500CameraLost) {
    // The length is given because the fifth byte is zero; built from the literal alone, the string
    // would end after four bytes. The zero, the CRLF and the bytes above 0x7F would each show up a
    // relay that treats the picture as text.
    const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF\r\n\xFF\xD9", 14);
    camera_.on("POST", "/api/get_image", cameraReply(200, "", "image/jpeg", jpeg));
    auto reply = call("GET", "/api/get_image");
    EXPECT_EQ(reply.status, 200);
    // The type is the agent's own and does not follow the camera's image/jpeg; the bytes stay as
    // they came.
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, jpeg);
    EXPECT_TRUE(logContains("img size:14"));

    // Status 200 from the camera is not enough for success: an error envelope and an empty picture
    // both arrive under it, and both must end as a lost camera, just like a real error status.
    const struct {
        const char* name;
        ScriptedReply cameraReply;
    } failures[] = {
        {"camera error envelope", cameraReply(200, "", "application/json", R"({"code":-6117})")},
        {"empty picture", cameraReply(200, "", "image/jpeg", "")},
        {"camera error page", cameraReply(500, "", "text/plain", "Internal Server Error")},
    };
    for (const auto& failure : failures) {
        // Scripting the route again replaces the reply set before, so the JPEG from the first part
        // is no longer served.
        camera_.on("POST", "/api/get_image", failure.cameraReply);
        reply = call("GET", "/api/get_image");
        EXPECT_EQ(reply.status, 500) << "case: " << failure.name;
        EXPECT_EQ(reply.reason, "Internal Server Error") << "case: " << failure.name;
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << "case: " << failure.name;
        EXPECT_EQ(reply.body, R"({"code":-6103,"msg":"Camera lost"})") << "case: " << failure.name;
    }
    pointCameraAt(closedPort());
    reply = call("GET", "/api/get_image");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"code":-6103,"msg":"Camera lost"})");
    // The log is read once, after all the failures, so it shows that a failed picture is logged
    // with size 0 but not which of them wrote the line.
    EXPECT_TRUE(logContains("img size:0"));
}

// Downloads are relayed without an envelope: the camera's status, reason and body pass through
// even when it reports an error, and 502 is kept for a camera that gives no usable reply.
TEST_F(CameraRoutes, DownloadRelaysTheFileOrTheCameraFailure) {
    camera_.on("GET", "/download/t.evo", cameraReply(200, "", "application/octet-stream", "PACKAGE\x01"));
    camera_.on("GET", "/download/gone.evo", cameraReply(404, "Nope", "text/html", "<p>missing</p>"));
    const struct {
        const char* name;
        const char* path;
        int status;
        const char* reason;
        const char* body;
        // The file name must stay a single path segment. Decoded, the third row's name reads `a
        // b/../../api/reboot?x#y`, which as a path would lead to /api/reboot, so its slashes,
        // question mark and hash have to go out encoded. A bare `..` goes out as `%2E%2E`. Neither
        // path is scripted, hence the 404 from the camera.
        const char* cameraPath;  // as the camera received it
    } downloads[] = {
        {"file", "/download/t.evo", 200, "OK", "PACKAGE\x01", "/download/t.evo"},
        {"camera status and reason", "/download/gone.evo", 404, "Nope", "<p>missing</p>", "/download/gone.evo"},
        {"name stays one segment", "/download/a%20b%2F..%2F..%2Fapi%2Freboot%3Fx%23y", 404, "Not Found", "",
         "/download/a%20b%2F..%2F..%2Fapi%2Freboot%3Fx%23y"},
        {"dots stay a name", "/download/..", 404, "Not Found", "", "/download/%2E%2E"},
    };
    for (const auto& download : downloads) {
        camera_.clearRequests();
        const auto reply = call("GET", download.path);
        EXPECT_EQ(reply.status, download.status) << "case: " << download.name;
        EXPECT_EQ(reply.reason, download.reason) << "case: " << download.name;
        // The type is the same for each row, even where the camera sends an HTML error page.
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream") << "case: " << download.name;
        EXPECT_EQ(reply.body, download.body) << "case: " << download.name;
        ASSERT_EQ(camera_.requestCount(), 1u) << "case: " << download.name;
        EXPECT_EQ(camera_.lastRequest().uri, download.cameraPath) << "case: " << download.name;
    }

    // Uses POST where the rows above use GET: the 502, rather than a 404, shows that the route
    // takes this method too.
    pointCameraAt(closedPort());
    const auto reply = call("POST", "/download/t.evo");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.reason, "Bad Gateway");
    EXPECT_EQ(reply.body, "");

    // A file above 512 MiB is refused as it arrives; nothing of it stays in the temporary folder.
    RawReplyPeer huge("HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\n", std::string(64 * 1024, 'x'), 0);
    // The announced length is 536870913, one byte more than 512 × 1024 × 1024 = 536870912, so this
    // is the smallest file that must be refused.
    pointCameraAt(huge.port());
    const auto tooLarge = call("GET", "/download/t.evo");
    EXPECT_EQ(tooLarge.status, 502);
    EXPECT_EQ(tooLarge.body, "");
    EXPECT_TRUE(logContains("download_template() exception: the reply body is larger than 536870912 bytes;"));
    // Looks at the whole folder, so a file left behind by one of the earlier downloads in this
    // test would fail it as well.
    EXPECT_TRUE(std::filesystem::is_empty(getTemporaryFolder()));
}

}  // namespace
}  // namespace quorbal::Testing
