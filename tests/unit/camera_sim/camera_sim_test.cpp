/*
 * Drives an in-process camera simulator over real HTTP on the loopback address and checks HTTP
 * statuses, content types, JSON codes and transferred bytes. Apart from the command-line parsing
 * test, which needs no server, a test adjusts a set of options, hands them to a fixture that
 * starts a server, and talks to it through that fixture. Exports, imports and firmware upgrades
 * are started by one request and then watched by polling a status command until a final number
 * appears. Settings, templates and sids live in the fixture's server, so the order of calls
 * matters within a test but not between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Base64Decoder.h>
#include <Poco/Checksum.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberFormatter.h>
#include <Poco/StreamCopier.h>

#include "camera-sim/camera_sim_server.h"
#include "camera-sim/sample_jpeg.h"
#include "camera-sim/sim_options.h"
#include "camera-sim/sim_packages.h"

namespace {

using quorbal::CameraSim::CameraSimServer;
using quorbal::CameraSim::SimOptions;
using Poco::JSON::Object;

// The leading dashes are part of the value: the Content-Type header carries it as it stands, while
// the delimiter lines in the body put two more dashes in front. The text must not occur in the
// uploaded bytes.
const std::string kBoundary = "----QuorbalBoundary7d91d0a123456";

struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;

    // Parses the body afresh on each call. It throws when the body is not JSON or its root is not
    // an object, so tests look at the status or content type first where a plain text or picture
    // reply is possible.
    Object::Ptr json() const { return Poco::JSON::Parser().parse(body).extract<Object::Ptr>(); }
    // The camera's result code is separate from the HTTP status: a refused command typically
    // arrives here as status 200 with a negative code.
    int code() const { return json()->getValue<int>("code"); }
};

// The multipart body the agent sends for an upload.
std::string multipart(const std::string& field, const std::string& fileName, const std::string& bytes) {
    // The bytes are joined as a std::string, so NUL bytes survive. The line break before the
    // closing delimiter belongs to the delimiter, not to the file, which is why empty bytes give a
    // part of length zero.
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
}

// A running simulator together with a client for it. The server lives as long as this object, and
// call() keeps nothing in the fixture between requests, so several threads may use one Camera.
class Camera {
public:
    // The server is started here so that port() can be used by the first call.
    explicit Camera(SimOptions options) : server_(withFreePort(std::move(options))) { server_.start(); }

    // Sends one request on a connection of its own and returns the complete reply. Only a POST
    // declares a content type and length, so a body must not be passed with another method.
    Reply call(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& contentType = "application/json") {
        Poco::Net::HTTPClientSession session("127.0.0.1", server_.port());
        // A server that stops answering makes the call throw after ten seconds instead of blocking
        // the test run.
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        if (method == "POST") {
            request.setContentType(contentType);
            request.setContentLength(static_cast<std::streamsize>(body.size()));
        }
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::istream& stream = session.receiveResponse(response);
        Reply reply;
        reply.status = response.getStatus();
        reply.contentType = response.getContentType();
        // The stream belongs to the session, which ends with this function, so the body has to be
        // copied out before returning.
        Poco::StreamCopier::copyToString(stream, reply.body);
        return reply;
    }

    // Sends the bytes as the part named "file". The command also supplies the file name:
    // import_template goes out as import_template.evo.
    Reply upload(const std::string& command, const std::string& bytes) {
        return call("POST", "/api/" + command, multipart("file", command + ".evo", bytes),
                    "multipart/form-data; boundary=" + kBoundary);
    }

    // Polls a status command until the status is final; returns the statuses seen, repeats folded.
    std::vector<int> follow(const std::string& statusCommand, const std::set<int>& finals, Reply* last = nullptr) {
        std::vector<int> seen;
        // Bounds the polling, so a job that never finishes fails the test rather than hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const Reply reply = call("GET", "/api/" + statusCommand);
            const int status = reply.json()->getValue<int>("status");
            // Polls that read 3, 3, 2, 2, 4 are returned as 3, 2, 4. A status that lasts less than
            // the gap between two polls can be missed, so callers need steps clearly longer than
            // that gap to see each one.
            if (seen.empty() || seen.back() != status) seen.push_back(status);
            if (finals.count(status) != 0) {
                if (last != nullptr) *last = reply;
                return seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Records the failure without leaving the caller. The statuses seen so far are still
        // returned, and *last is left untouched.
        ADD_FAILURE() << statusCommand << " never reached a final status";
        return seen;
    }

private:
    // Static because it runs in the constructor's initializer, before the server exists. Port 0 is
    // the usual request for any unused port; call() then asks the server for the real number, so
    // fixtures alive at the same time do not compete for one.
    static SimOptions withFreePort(SimOptions options) {
        options.port = 0;
        return options;
    }

    CameraSimServer server_;
};

// Three seeded items are the baseline for the item counts expected in the tests, such as 4 after
// an import. Tests that must catch a job while it runs pass a longer step than the default of
// zero.
SimOptions quickCamera(int stepMs = 0) {
    SimOptions options;
    options.seedItems = 3;
    options.stepMs = stepMs;
    return options;
}

// True when the values seen are a subsequence of `expected` that ends where it does. The first poll
// may come after the first step on a busy machine, so the walk may be seen from a later status on.
bool walksThrough(const std::vector<int>& seen, const std::vector<int>& expected) {
    // The emptiness check must come first because back() needs an element. Seeing 3, 2 when 3, 2,
    // 4 is expected fails here, since the walk has not reached its outcome.
    if (seen.empty() || seen.back() != expected.back()) return false;
    // The position only moves forward. With 3, 2, 4 expected, seeing 2, 4 moves it from 0 to 1 to
    // 2 and passes; seeing 2, 3, 4 stops at 1 for the 2, finds no 3 from there on, runs off the
    // end and fails.
    size_t at = 0;
    for (int status : seen) {
        while (at < expected.size() && expected[at] != status) ++at;
        if (at == expected.size()) return false;
    }
    return true;
}

// The JSON types a reply member can be checked for. Null also accepts a member that is absent,
// because looking up a missing name gives an empty value.
enum class Kind { Text, Int, Bool, Score, Array, Null, Object };

bool hasKind(const Poco::Dynamic::Var& value, Kind kind) {
    switch (kind) {
        case Kind::Text: return value.isString();
        // Poco reports a boolean as an integer too, so without the second test true would pass as
        // Int.
        case Kind::Int: return value.isInteger() && !value.isBoolean();
        case Kind::Bool: return value.isBoolean();
        // The parser yields a double only for a number written with a fraction or exponent; a
        // plain 1 becomes an integer and does not match.
        case Kind::Score: return value.type() == typeid(double);
        case Kind::Array: return value.type() == typeid(Poco::JSON::Array::Ptr);
        case Kind::Null: return value.isEmpty();
        case Kind::Object: return value.type() == typeid(Object::Ptr);
    }
    // Reached only by a value outside the enumeration; it keeps control from running off the end
    // of the function.
    return false;
}

// "data.x" is member x of the root's "data" object, "x" a member of the root.
Poco::Dynamic::Var member(const Object::Ptr& root, const std::string& path) {
    // Calling rfind from position 0 is a starts-with test, and 5 is the length of "data.". Only
    // one level is resolved, and a reply without a "data" object makes the access throw.
    if (path.rfind("data.", 0) == 0) return root->getObject("data")->get(path.substr(5));
    return root->get(path);
}

// The rows share one camera and run in order, so a row sees what earlier rows changed. Reads of
// untouched state, such as the extra info, come first; the manual sync follows the row that
// configures slave mode; and the rows after the reboot still expect answers.
TEST(CameraSimTest, CommandsAnswerWithTheCameraShapesAndCodes) {
    // Here status is the HTTP status and code the one inside the JSON envelope. An empty member
    // list means that only these and the content type are checked.
    struct Row {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
        int status;
        int code;
        std::vector<std::pair<std::string, Kind>> members;
    };
    // The refusals fall into groups: -6200 for a body that is malformed, incomplete or of the
    // wrong type, -6213 for well-formed values that are not accepted, and -6117 for an unknown
    // command or wrong method. For example, left 10 with width 640 ends at 650 and is accepted,
    // while left 1800 with the same width ends at 2440 and gets -6213.
    const std::vector<Row> rows = {
        {"new template", "POST", "/api/add_item_template", R"({"id":"77"})", 200, 0,
         {{"data.sid", Kind::Text}, {"data.image", Kind::Text}}},
        {"template list", "POST", "/api/get_item_template_list", R"({"id":"1002"})", 200, 0,
         {{"data", Kind::Array}, {"max", Kind::Int}}},
        {"item list", "GET", "/api/get_item_list", "", 200, 0, {{"data", Kind::Array}}},
        {"device info", "GET", "/api/get_device_info", "", 200, 0,
         {{"data.app", Kind::Text}, {"data.engine", Kind::Text}, {"data.firmware", Kind::Text},
          {"data.item_count", Kind::Int}, {"data.learnMode", Kind::Int}, {"data.masterIP", Kind::Text},
          {"data.masterSN", Kind::Text}, {"data.soldOutLimit", Kind::Int}, {"data.max_result_num", Kind::Int},
          {"data.predict_speed", Kind::Text}, {"data.sn", Kind::Text}, {"data.sync", Kind::Text},
          {"data.sync_mode", Kind::Text}, {"data.sync_limit", Kind::Int}, {"data.upload", Kind::Bool},
          {"data.download", Kind::Bool}, {"data.board", Kind::Text}, {"data.mastersyncPort", Kind::Text}}},
        {"board info", "GET", "/api/get_board_info", "", 200, 0,
         {{"data.board", Kind::Text}, {"data.clientID", Kind::Text}, {"data.engine", Kind::Text},
          {"data.firmware", Kind::Text}, {"data.sn", Kind::Text}, {"data.syncMode", Kind::Text}}},
        {"sync status", "GET", "/api/get_sync_status", "", 200, 0,
         {{"data.count", Kind::Int}, {"data.message", Kind::Text}, {"data.synctime", Kind::Text}}},
        {"sync limit is a POST with null", "POST", "/api/get_sync_limit", "null", 200, 0, {{"data.limit", Kind::Int}}},
        {"calibration", "GET", "/api/get_calib", "", 200, 0,
         {{"data.left", Kind::Int}, {"data.top", Kind::Int}, {"data.width", Kind::Int}, {"data.height", Kind::Int}}},
        {"learn mode", "GET", "/api/get_learnmode", "", 200, 0, {{"data.mode", Kind::Int}}},
        {"extra info never set", "GET", "/api/get_extra_info", "", 200, 0, {{"data", Kind::Object}}},
        {"export status before any export", "GET", "/api/export_template_status", "", 200, 0,
         {{"msg", Kind::Text}, {"filename", Kind::Text}, {"status", Kind::Int}}},
        {"import status", "GET", "/api/import_template_status", "", 200, 0, {{"msg", Kind::Text}, {"status", Kind::Int}}},
        {"upgrade status", "GET", "/api/offline_upgrade_status", "", 200, 0, {{"msg", Kind::Text}, {"status", Kind::Int}}},
        {"calibration accepted", "POST", "/api/set_calib", R"({"left":10,"top":20,"width":640,"height":480})", 200,
         0, {{"data", Kind::Null}}},
        {"calibration outside the frame", "POST", "/api/set_calib", R"({"left":1800,"top":0,"width":640,"height":480})",
         200, -6213, {{"data", Kind::Null}}},
        {"text where an int belongs", "POST", "/api/set_calib", R"({"left":"10","top":0,"width":6,"height":4})", 200,
         -6200, {}},
        {"bool where an int belongs", "POST", "/api/set_learnmode", R"({"mode":true})", 200, -6200, {}},
        {"learn mode out of range", "POST", "/api/set_learnmode", R"({"mode":2})", 200, -6213, {}},
        {"slave without a valid master address", "POST", "/api/set_sync_slave",
         R"({"upload":true,"download":true,"masterIP":"not-an-ip"})", 200, -6213, {}},
        {"slave without a port", "POST", "/api/set_sync_slave",
         R"({"upload":true,"download":false,"masterIP":"127.0.0.1"})", 200, 0, {}},
        {"manual sync in slave mode", "POST", "/api/manual_sync", "null", 200, 0, {}},
        {"clock", "POST", "/api/set_time", R"({"sec":1700000000,"usec":5})", 200, 0, {}},
        {"max results zero", "POST", "/api/set_max_result", R"({"num":0})", 200, -6213, {}},
        {"delete an unknown item", "POST", "/api/delete_item", R"({"id":"nope"})", 200, -6213, {}},
        {"delete without id", "POST", "/api/delete_item", "{}", 200, -6200, {}},
        {"export of an unknown item", "POST", "/api/export_template", R"({"ids":["nope"]})", 200, -6213, {}},
        {"reboot", "POST", "/api/reboot", "null", 200, 0, {}},
        {"unknown command", "POST", "/api/format_disk", "null", 200, -6117, {}},
        {"known command with the wrong method", "GET", "/api/reboot", "", 405, -6117, {}},
        {"body that is not JSON", "POST", "/api/set_sync_limit", "limit=5", 200, -6200, {}},
        {"body that is an array", "POST", "/api/set_sync_limit", "[5]", 200, -6200, {}},
        {"body cut short", "POST", "/api/add_item_template", R"({"id":)", 200, -6200, {}},
    };
    Camera camera(quickCamera());
    for (const auto& row : rows) {
        const Reply reply = camera.call(row.method, row.path, row.body);
        // Stops at the first wrong status, because the body may then not be JSON and parsing it
        // would throw without naming the row.
        ASSERT_EQ(reply.status, row.status) << "case: " << row.name;
        EXPECT_EQ(reply.contentType, "application/json") << "case: " << row.name;
        const auto root = reply.json();
        EXPECT_EQ(root->getValue<int>("code"), row.code) << "case: " << row.name;
        for (const auto& [path, kind] : row.members) {
            // Checks the type of a member, not its value.
            EXPECT_TRUE(hasKind(member(root, path), kind)) << "case: " << row.name << " member " << path << " in "
                                                           << reply.body;
        }
    }
    // Outside the API paths the answer is a real HTTP 404, unlike an unknown API command, which
    // gets status 200 and a code. Only the status is compared, so the body need not be JSON.
    EXPECT_EQ(camera.call("GET", "/elsewhere/x/y").status, 404);
}

// Writes through one command and reads back through another, all on one camera. The factory reset
// comes last because it undoes the settings checked before it.
TEST(CameraSimTest, SettingsAndTemplatesAreRemembered) {
    Camera camera(quickCamera());
    ASSERT_EQ(camera.call("POST", "/api/set_calib", R"({"left":10,"top":20,"width":640,"height":480})").code(), 0);
    const auto calib = camera.call("GET", "/api/get_calib").json()->getObject("data");
    EXPECT_EQ(calib->getValue<int>("top"), 20);
    EXPECT_EQ(calib->getValue<int>("width"), 640);

    ASSERT_EQ(camera.call("POST", "/api/set_extra_info", R"({"store_id":"12"})").code(), 0);
    const auto extra = camera.call("GET", "/api/get_extra_info").json()->getObject("data");
    EXPECT_EQ(extra->getValue<std::string>("store_id"), "12");
    // A key that was not sent stays absent instead of coming back empty.
    EXPECT_FALSE(extra->has("store_name"));

    ASSERT_EQ(camera.call("POST", "/api/set_sync_slave",
                          R"({"upload":true,"download":true,"masterIP":"127.0.0.2","mastersyncPort":"9000"})")
                  .code(),
              0);
    ASSERT_EQ(camera.call("POST", "/api/set_sync_limit", R"({"limit":55})").code(), 0);
    auto info = camera.call("GET", "/api/get_device_info").json()->getObject("data");
    EXPECT_EQ(info->getValue<std::string>("sync_mode"), "slave");
    EXPECT_EQ(info->getValue<std::string>("masterIP"), "127.0.0.2");
    EXPECT_EQ(info->getValue<std::string>("mastersyncPort"), "9000");
    EXPECT_EQ(info->getValue<int>("sync_limit"), 55);

    // The sid returned by the add is kept because it must be the single entry in the item's list
    // and is the key for deleting it.
    const std::string sid = camera.call("POST", "/api/add_item_template", R"({"id":"555"})")
                                .json()->getObject("data")->getValue<std::string>("sid");
    auto list = camera.call("POST", "/api/get_item_template_list", R"({"id":"555"})").json()->getArray("data");
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->getElement<std::string>(0), sid);
    // The wrong sid is tried first, so the successful delete that follows also shows that the
    // refused one removed nothing.
    EXPECT_EQ(camera.call("POST", "/api/delete_item_template", R"({"id":"555","sid":"other"})").code(), -6213);
    EXPECT_EQ(camera.call("POST", "/api/delete_item_template", R"({"id":"555","sid":")" + sid + R"("})").code(), 0);
    EXPECT_EQ(camera.call("POST", "/api/clear_all_template", "null").code(), 0);
    // Clearing the templates empties the item list as well, the three seeded items included.
    EXPECT_EQ(camera.call("GET", "/api/get_item_list").json()->getArray("data")->size(), 0u);

    // A factory reset brings the settings back but keeps the camera's identity.
    ASSERT_EQ(camera.call("POST", "/api/reset_device", "null").code(), 0);
    info = camera.call("GET", "/api/get_device_info").json()->getObject("data");
    EXPECT_EQ(info->getValue<std::string>("sync_mode"), "normal");
    // The limit was set to 55 above, so reading 1000 here shows that the reset really replaced it.
    EXPECT_EQ(info->getValue<int>("sync_limit"), 1000);
    EXPECT_EQ(info->getValue<std::string>("sn"), "SIM0000000001");
}

TEST(CameraSimTest, RecognitionHandsOutSidsThatFeedbackIsCheckedAgainst) {
    Camera camera(quickCamera());
    const Reply first = camera.call("GET", "/api/get_result");
    ASSERT_EQ(first.code(), 0) << first.body;
    const auto data = first.json()->getObject("data");
    const std::string sid = data->getValue<std::string>("sid");
    const auto items = data->getArray("items");
    ASSERT_EQ(items->size(), 3u) << "every known item is a candidate when there are fewer than the maximum";
    std::set<std::string> ids;
    // Starting at 1.0 lets one comparison do two jobs: it caps the first score at 1 and keeps the
    // rest from rising. Scores 0.9, 0.7, 0.7 pass, while 0.7, 0.9 fails on the second.
    double previous = 1.0;
    for (size_t i = 0; i < items->size(); ++i) {
        const auto item = items->getObject(static_cast<unsigned>(i));
        ids.insert(item->getValue<std::string>("id"));
        ASSERT_EQ(item->get("score").type(), typeid(double)) << first.body;  // written with a fraction
        const double score = item->getValue<double>("score");
        EXPECT_GT(score, 0.0);
        EXPECT_LE(score, previous);
        previous = score;
    }
    // With exactly three candidates, equality with a set of three ids also rules out duplicates.
    EXPECT_EQ(ids, (std::set<std::string>{"1001", "1002", "1003"}));
    // The same items are recognised again, yet the sid must be new. The first sid has to stay
    // valid afterwards, since the feedback below still uses it.
    EXPECT_NE(camera.call("GET", "/api/get_result").json()->getObject("data")->getValue<std::string>("sid"), sid);

    // The values are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    const auto feedback = [&](const std::string& feedbackSid, const std::string& id) {
        return camera.call("POST", "/api/result_feedback", R"({"sid":")" + feedbackSid + R"(","id":")" + id + R"("})")
            .code();
    };
    EXPECT_EQ(feedback(sid, "1002"), 0);
    EXPECT_EQ(feedback("never-handed-out", "1002"), -6213);
    EXPECT_EQ(feedback(sid, ""), -6213);

    // In learn mode the chosen item learns a template from the recognition.
    ASSERT_EQ(camera.call("POST", "/api/set_learnmode", R"({"mode":1})").code(), 0);
    // The item 4242 is not among the seeded ones, so this feedback has to create it. It also
    // reuses a sid that has already had feedback, so a sid is not used up by its first use.
    EXPECT_EQ(feedback(sid, "4242"), 0);
    EXPECT_EQ(camera.call("POST", "/api/get_item_template_list", R"({"id":"4242"})").json()->getArray("data")->size(),
              1u);
}

TEST(CameraSimTest, PicturesAreRealJpegs) {
    Camera camera(quickCamera());
    const Reply picture = camera.call("POST", "/api/get_image", "null");
    ASSERT_EQ(picture.status, 200);
    EXPECT_EQ(picture.contentType, "image/jpeg");
    EXPECT_EQ(picture.body, quorbal::CameraSim::sampleJpeg());
    // Guards the substring checks below: on a short body substr would throw, and size minus two
    // could wrap around.
    ASSERT_GT(picture.body.size(), 200u);
    EXPECT_EQ(picture.body.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));  // start of image, JFIF header
    // The explicit length keeps the trailing NUL, which a plain literal would lose on conversion.
    // Bytes 4 and 5 are skipped because they hold the length of the segment.
    EXPECT_EQ(picture.body.substr(6, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(picture.body.substr(picture.body.size() - 2), std::string("\xFF\xD9", 2));  // end of image

    const std::string image = camera.call("POST", "/api/add_item_template", R"({"id":"9"})")
                                  .json()->getObject("data")->getValue<std::string>("image");
    std::istringstream encoded(image);
    Poco::Base64Decoder decoder(encoded);
    std::string decoded;
    Poco::StreamCopier::copyToString(decoder, decoded);
    // Comparing decoded bytes leaves the line breaks of the Base64 text free to vary.
    EXPECT_EQ(decoded, quorbal::CameraSim::sampleJpeg());
}

TEST(CameraSimTest, ExportProgressesAndItsPackageCanBeDownloaded) {
    // The 200 ms step keeps the first export running while the second request arrives, and is long
    // enough for the 10 ms polling to see status 1.
    Camera camera(quickCamera(200));
    ASSERT_EQ(camera.call("POST", "/api/export_template", R"({"ids":["1001","1003"]})").code(), 0);
    EXPECT_EQ(camera.call("POST", "/api/export_template", R"({"ids":[]})").code(), -6210)
        << "a second export while one runs is refused";
    Reply done;
    // Status 6 is listed as final too, so an export ending there fails the comparison below at
    // once instead of waiting for the 20 second limit.
    const auto seen = camera.follow("export_template_status", {3, 6}, &done);
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    const std::string fileName = done.json()->getValue<std::string>("filename");
    ASSERT_FALSE(fileName.empty());

    const Reply file = camera.call("GET", "/download/" + fileName);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.contentType, "application/octet-stream");
    const auto package = quorbal::CameraSim::readTemplatePackage(file.body);
    ASSERT_TRUE(package.readable);
    // Two of the three seeded items were asked for, so a count of 3 would mean that the ids were
    // ignored.
    EXPECT_EQ(package.items.size(), 2u);
    EXPECT_EQ(package.items.count("1003"), 1u);

    EXPECT_EQ(camera.call("GET", "/download/no_such_file.evo").status, 404);
    // An existing file name followed by a further path segment must not be served.
    EXPECT_EQ(camera.call("GET", "/download/" + fileName + "/..").status, 404);
}

TEST(CameraSimTest, ImportsFollowTheirPackage) {
    using quorbal::CameraSim::makeTemplatePackage;
    const std::string good = makeTemplatePackage("OTHER", {{"9001", {"t-1", "t-2"}}});
    std::string corrupted = good;
    // Picks a character that differs from the present one, so the payload changes even if it
    // already ended in x. The length and the stored checksum stay the same.
    corrupted.back() = corrupted.back() == 'x' ? 'y' : 'x';
    // Intact (the checksum matches) but holding no template list.
    const std::string payload = R"({"items":5})";
    // The checksum covers the payload only, not the header line, and is written as eight
    // hexadecimal digits with leading zeros. It has to match so that the import gets past that
    // check and fails on the content.
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    crc.update(payload);
    const std::string unreadable =
        "SIGHTRA-EVO/1 crc=" + Poco::NumberFormatter::formatHex(crc.checksum(), 8) + "\n" + payload;

    struct Row {
        const char* name;
        std::string bytes;
        std::vector<int> statuses;  // in order; the last is the outcome
    };
    // The damaged package ends in 7 straight after 3, while the intact but unusable one still
    // passes through 2 before ending in 5. Only 4 is success.
    const std::vector<Row> rows = {
        {"good package", good, {3, 2, 4}},
        {"payload changed after packing", corrupted, {3, 7}},
        {"intact package without templates", unreadable, {3, 2, 5}},
    };
    for (const auto& row : rows) {
        // Each row gets a new camera so that its item count starts from three.
        Camera camera(quickCamera(100));
        const Reply accepted = camera.upload("import_template", row.bytes);
        // Even a damaged package is accepted at upload; the package is judged by the job, and the
        // verdict appears only in the status.
        ASSERT_EQ(accepted.code(), 0) << "case: " << row.name;
        const auto seen = camera.follow("import_template_status", {4, 5, 7});
        EXPECT_TRUE(walksThrough(seen, row.statuses)) << "case: " << row.name;
        const auto items = camera.call("GET", "/api/get_item_list").json()->getArray("data");
        // The first 4 is the success status, the other the item count: three seeded plus the
        // imported 9001. A failed import must leave the original three.
        EXPECT_EQ(items->size(), row.statuses.back() == 4 ? 4u : 3u) << "case: " << row.name;
    }
}

TEST(CameraSimTest, FirmwareUpgradeProgressesAndGuardsTheDevice) {
    using quorbal::CameraSim::makeFirmwarePackage;
    // Steps long enough that the reset below lands while the upgrade runs, even on a loaded machine.
    Camera camera(quickCamera(500));
    // The installed version is refused in the upload's own reply, unlike a wrong board, which is
    // accepted first and then fails in the status.
    EXPECT_EQ(camera.upload("offline_upgrade", makeFirmwarePackage("SIM-BOARD-A1", "1.8.0", "img")).code(), -6131)
        << "the installed version";
    ASSERT_EQ(camera.upload("offline_upgrade", makeFirmwarePackage("SIM-BOARD-A1", "2.0.0", "img")).code(), 0);
    EXPECT_EQ(camera.call("POST", "/api/reset_device", "null").code(), -6134);
    // The failing outcomes are included so that an upgrade that goes wrong ends the polling early
    // and shows its number in the next check.
    const auto seen = camera.follow("offline_upgrade_status", {4, 5, 6, 7});
    EXPECT_TRUE(walksThrough(seen, {1, 3, 2, 4}));
    EXPECT_EQ(camera.call("GET", "/api/get_board_info").json()->getObject("data")->getValue<std::string>("firmware"),
              "2.0.0");
    // The reset refused above now succeeds, which ties the earlier refusal to the running upgrade.
    EXPECT_EQ(camera.call("POST", "/api/reset_device", "null").code(), 0);

    struct Row {
        const char* name;
        std::string bytes;
        int outcome;
    };
    const std::vector<Row> rows = {
        {"not a firmware package", "MZ\x90\x00 random bytes", 7},
        {"package for another board", makeFirmwarePackage("OTHER-BOARD", "3.0.0", "img"), 5},
    };
    for (const auto& row : rows) {
        Camera fresh(quickCamera(0));
        ASSERT_EQ(fresh.upload("offline_upgrade", row.bytes).code(), 0) << "case: " << row.name;
        // Only the outcome is compared, because with a step of zero the intermediate statuses may
        // pass between polls.
        EXPECT_EQ(fresh.follow("offline_upgrade_status", {4, 5, 6, 7}).back(), row.outcome) << "case: " << row.name;
    }
}

TEST(CameraSimTest, UploadsThatCannotBeTakenApartAreRefused) {
    struct Row {
        const char* name;
        std::string contentType;
        std::string body;
        int code;
    };
    const std::string multipartType = "multipart/form-data; boundary=" + kBoundary;
    // A body or header that cannot be split into parts gives -6210; one that splits but yields no
    // usable file gives -6202. In the first row the body is well formed and only the header lacks
    // the boundary.
    const std::vector<Row> rows = {
        {"no boundary", "multipart/form-data", multipart("file", "x.evo", "abc"), -6210},
        {"not multipart at all", "application/json", R"({"file":"abc"})", -6210},
        {"garbage under a boundary", multipartType, "this is not a multipart body", -6210},
        {"no part named file", multipartType, multipart("other", "x.evo", "abc"), -6202},
        {"empty file", multipartType, multipart("file", "x.evo", ""), -6202},
    };
    // One camera takes all the refused uploads, so a row that left a job running or damaged the
    // server would disturb the rows after it.
    Camera camera(quickCamera());
    for (const auto& row : rows) {
        for (const char* command : {"/api/import_template", "/api/offline_upgrade"}) {
            const Reply reply = camera.call("POST", command, row.body, row.contentType);
            ASSERT_EQ(reply.status, 200) << "case: " << row.name << " " << command;
            EXPECT_EQ(reply.code(), row.code) << "case: " << row.name << " " << command;
        }
    }
    EXPECT_EQ(camera.call("GET", "/api/get_device_info").code(), 0) << "still answering";
}

TEST(CameraSimTest, FaultOptionsShapeTheReplies) {
    struct Row {
        const char* name;
        // Applied to a copy of the default options before the camera is built, so a fault in one
        // row does not carry over to the next.
        std::function<void(SimOptions&)> configure;
        const char* method;
        const char* path;
        int status;
        std::string contentType;
        int code;  // 0: no envelope expected
    };
    // The sign of a configured failure decides its form: -6131 for reboot arrives as HTTP 200 with
    // that code in JSON, while 404 becomes the HTTP status itself with a plain text body. A lost
    // camera answers commands and pictures with -6103 but downloads with 503.
    const std::vector<Row> rows = {
        {"camera code for one command", [](SimOptions& o) { o.failures["reboot"] = -6131; }, "POST", "/api/reboot", 200,
         "application/json", -6131},
        {"other commands unaffected", [](SimOptions& o) { o.failures["reboot"] = -6131; }, "GET", "/api/get_calib", 200,
         "application/json", 0},
        {"HTTP status for one command", [](SimOptions& o) { o.failures["reboot"] = 404; }, "POST", "/api/reboot", 404,
         "text/plain", 0},
        {"picture error is JSON", [](SimOptions& o) { o.failures["get_image"] = -6103; }, "POST", "/api/get_image", 200,
         "application/json; charset=utf-8", -6103},
        {"lost camera command", [](SimOptions& o) { o.lost = true; }, "GET", "/api/get_calib", 200, "application/json",
         -6103},
        {"lost camera picture", [](SimOptions& o) { o.lost = true; }, "POST", "/api/get_image", 200,
         "application/json; charset=utf-8", -6103},
        {"lost camera download", [](SimOptions& o) { o.lost = true; }, "GET", "/download/a.evo", 503, "text/plain", 0},
        {"failing download", [](SimOptions& o) { o.failures["download"] = 500; }, "GET", "/download/a.evo", 500,
         "text/plain", 0},
    };
    for (const auto& row : rows) {
        SimOptions options = quickCamera();
        row.configure(options);
        Camera camera(options);
        // Wrapping the literal in a std::string compares the text; two plain character pointers
        // would be compared by address.
        const Reply reply = camera.call(row.method, row.path, row.method == std::string("POST") ? "null" : "");
        EXPECT_EQ(reply.status, row.status) << "case: " << row.name;
        EXPECT_EQ(reply.contentType, row.contentType) << "case: " << row.name;
        // An expected 0 is still checked when the reply is JSON, as for the unaffected command.
        // For plain text it is skipped, since parsing would throw.
        if (row.code != 0 || reply.contentType.find("json") != std::string::npos) {
            EXPECT_EQ(reply.code(), row.code) << "case: " << row.name;
        }
    }

    SimOptions slow = quickCamera();
    slow.delayMs = 250;
    Camera camera(slow);
    // The clock starts after the camera is up, so startup time cannot count towards the delay.
    // There is no upper bound because a busy machine may take longer.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(camera.call("GET", "/api/get_learnmode").code(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

TEST(CameraSimTest, CommandLineOptions) {
    using quorbal::CameraSim::parseSimOptions;
    // Repeating --fail adds entries rather than replacing the earlier one, and the options without
    // a value stand between and after those that take one.
    const auto parsed = parseSimOptions({"--port", "9000", "--fail", "reboot:-6131", "--fail", "download:404", "--lost",
                                         "--step-ms", "5", "--delay-ms", "7", "--items", "0", "--sn", "CAM2", "--quiet"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.port, 9000);
    EXPECT_EQ(parsed.options.failures, (std::map<std::string, int>{{"reboot", -6131}, {"download", 404}}));
    EXPECT_TRUE(parsed.options.lost);
    EXPECT_EQ(parsed.options.stepMs, 5);
    EXPECT_EQ(parsed.options.delayMs, 7);
    // Zero items is a valid choice and must not be treated as missing.
    EXPECT_EQ(parsed.options.seedItems, 0);
    EXPECT_EQ(parsed.options.serial, "CAM2");
    EXPECT_FALSE(parsed.options.logRequests);
    EXPECT_TRUE(parseSimOptions({"--help"}).help);
    EXPECT_NE(quorbal::CameraSim::simUsage().find("--fail COMMAND:CODE"), std::string::npos);

    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    // Each row must give an error text, whose wording is left open. Port 70000 exceeds the limit
    // of 65535, 42 is neither a negative camera code nor an HTTP status, and a download accepts
    // only an HTTP status.
    const std::vector<Row> refused = {
        {"unknown option", {"--bogus"}},
        {"port out of range", {"--port", "70000"}},
        {"port missing", {"--port"}},
        {"unknown command", {"--fail", "format_disk:-6117"}},
        {"zero code", {"--fail", "reboot:0"}},
        {"no code", {"--fail", "reboot"}},
        {"positive code that is no HTTP status", {"--fail", "reboot:42"}},
        {"camera code for a download", {"--fail", "download:-6103"}},
        {"negative step", {"--step-ms", "-1"}},
    };
    for (const auto& row : refused) EXPECT_NE(parseSimOptions(row.args).error, "") << "case: " << row.name;
}

TEST(CameraSimTest, ConcurrentClientsGetTheirOwnRecognitions) {
    Camera camera(quickCamera());
    constexpr int kThreads = 4;
    constexpr int kCalls = 10;
    // Sized before the threads start and not resized while they run, so each thread can append to
    // its own inner list without a lock.
    std::vector<std::vector<std::string>> sids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&camera, &sids, t] {
            for (int i = 0; i < kCalls; ++i) {
                sids[t].push_back(
                    camera.call("GET", "/api/get_result").json()->getObject("data")->getValue<std::string>("sid"));
                camera.call("POST", "/api/add_item_template", R"({"id":"c)" + std::to_string(t) + R"("})");
            }
        });
    }
    // Joining comes before the lists are read and before the camera and lists that the threads
    // refer to go away.
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& list : sids) distinct.insert(list.begin(), list.end());
    // Four threads with ten calls each must give 40 different sids; a sid handed out twice would
    // make the set smaller.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kCalls));
    const auto items = camera.call("GET", "/api/get_item_list").json()->getArray("data");
    // Each thread adds to one item of its own, c0 to c3, so the ten adds must share an item: 3
    // seeded plus 4 gives 7.
    EXPECT_EQ(items->size(), 3u + kThreads);
    for (size_t i = 0; i < items->size(); ++i) {
        const auto item = items->getObject(static_cast<unsigned>(i));
        // Skips the seeded items, whose ids start with a digit. A count below 10 on the others
        // would mean that a concurrent add was lost.
        if (item->getValue<std::string>("id")[0] == 'c') {
            EXPECT_EQ(item->getValue<int>("count"), kCalls);
        }
    }
}

}  // namespace
