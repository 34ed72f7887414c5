/*
 * Checks the attribute list that a provider builds from three camera requests plus facts about the
 * local service. A fake HTTP peer plays the camera, a driver talks to it, and the provider turns
 * the answers into key and value objects whose order and JSON types are compared here. Failed
 * requests drop their rows but not the fixed ones, while a released driver gives no rows at all.
 * The driver must be held by the test for as long as rows are expected.
 */
#include "device_data_provider.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent_utils.h"
#include "build_constants.h"
#include "driver.h"
#include "fake_http_peer.h"

namespace quorbal::Engine::Sync {
namespace {

using namespace std::chrono_literals;
using Testing::FakeHttpPeer;
using Testing::ScriptedReply;

const char* kDeviceInfo =
    R"({"code":0,"data":{"app":"1.2","engine":"e3","firmware":"f4","item_count":12,"learnMode":1,)"
    R"("masterIP":"10.0.0.2","masterSN":"M1","soldOutLimit":7,"max_result_num":5,"predict_speed":"fast",)"
    R"("sn":"S1","sync":"on","sync_mode":"master","upload":true,"download":false,"sync_limit":100,)"
    R"("mastersyncPort":"8090"}})";
// The engine, firmware and sn members repeat names from the device answer with other values. The
// expected lists hold those keys once, so a second row taken from here would fail the comparison.
const char* kBoardInfo =
    R"({"code":0,"data":{"board":"rk3588","clientID":"c-9","engine":"e","firmware":"f","sn":"s","syncMode":"m"}})";

ScriptedReply ok(const std::string& body) {
    ScriptedReply reply;
    reply.body = body;
    return reply;
}

// Returns the keys in list order, so a comparison also catches a moved or repeated row, and checks
// that an entry has no members besides its key and value.
std::vector<std::string> keys(const boost::json::array& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) {
        EXPECT_EQ(entry.as_object().size(), 2u);
        names.emplace_back(entry.at("key").as_string());
    }
    return names;
}

// The result refers into the list, which must outlive it. A missing key throws, so the test fails
// with the key's name instead of comparing a made-up value.
const boost::json::value& valueOf(const boost::json::array& list, const std::string& key) {
    for (const auto& entry : list)
        if (entry.at("key").as_string() == key) return entry.at("value");
    throw std::out_of_range(key);
}

const std::vector<std::string> kAlways = {"Ip", "Port", "ServiceVersion", "ServiceBuildDate", "Manufacturer", "OS"};
// This order is the provider's own: sync_limit comes before upload and download here, but after
// them in the camera's JSON.
const std::vector<std::string> kDeviceRows = {
    "app",           "engine", "firmware", "item_count", "learnMode", "masterIP",      "masterSN", "soldOutLimit",
    "max_result_num", "predict_speed", "sn",     "sync",     "sync_mode",  "sync_limit", "upload", "download",
    "mastersyncPort"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(DeviceDataProvider, RowsFollowWhatTheCameraAnswered) {
    struct Row {
        const char* name;
        std::string deviceInfo, extraInfo, boardInfo;  // empty: the camera answers 500
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"all three answered", kDeviceInfo, R"({"code":0,"data":{"store_name":"N","store_id":"7","store_dep":"D"}})",
         kBoardInfo, join({kDeviceRows, {"store_name", "store_id", "store_dep", "clientID", "board"}, kAlways})},
        {"extra information with a store name only", "", R"({"code":0,"data":{"store_name":"N"}})", "",
         join({{"store_name", "board"}, kAlways})},
        {"camera unreachable", "", "", "", join({{"board"}, kAlways})},
    };
    for (const Row& row : rows) {
        FakeHttpPeer camera;
        // Paths without a scripted answer fall back to status 500, which is how an empty text in a
        // row becomes a failed request.
        camera.setDefault(ScriptedReply{500, "", "application/json", "", {}, 0, false});
        if (!row.deviceInfo.empty()) camera.on("GET", "/api/get_device_info", ok(row.deviceInfo));
        if (!row.extraInfo.empty()) camera.on("GET", "/api/get_extra_info", ok(row.extraInfo));
        if (!row.boardInfo.empty()) camera.on("GET", "/api/get_board_info", ok(row.boardInfo));
        auto driver = std::make_shared<Driver::SightraDriver>("127.0.0.1", camera.port(), 2s);
        const DeviceDataProvider provider(driver);
        const boost::json::array list = provider.attributes();
        EXPECT_EQ(keys(list), row.expected) << "case: " << row.name;
        // The board row stays when its request fails, with an empty value, whereas clientID
        // disappears.
        EXPECT_EQ(valueOf(list, "board"), row.boardInfo.empty() ? "" : "rk3588") << "case: " << row.name;
        // Three requests even when the first one fails: one error must not stop the others.
        EXPECT_EQ(camera.requestCount(), 3u) << "case: " << row.name;
    }
}

TEST(DeviceDataProvider, ValuesKeepTheirJsonTypes) {
    FakeHttpPeer camera;
    camera.on("GET", "/api/get_device_info", ok(kDeviceInfo));
    camera.on("GET", "/api/get_extra_info", ok(R"({"code":0,"data":{}})"));
    camera.on("GET", "/api/get_board_info", ok(kBoardInfo));
    const auto driver = std::make_shared<Driver::SightraDriver>("127.0.0.1", camera.port(), 2s);
    const DeviceDataProvider provider(driver);  // holds it weakly
    const boost::json::array list = provider.attributes();
    // 17 device rows, then clientID and board, then the 6 fixed rows; the empty extra information
    // adds none.
    ASSERT_EQ(list.size(), 17u + 2u + 6u) << boost::json::serialize(list);
    EXPECT_EQ(valueOf(list, "upload"), true);
    EXPECT_EQ(valueOf(list, "download"), false);
    // Boost.JSON compares signed and unsigned integers by value, so the comparison with 12 alone
    // would not pin the stored kind.
    EXPECT_TRUE(valueOf(list, "item_count").is_int64());
    EXPECT_EQ(valueOf(list, "item_count"), 12);
    EXPECT_EQ(valueOf(list, "learnMode"), 1);
    EXPECT_EQ(valueOf(list, "sync_limit"), 100);
    EXPECT_EQ(valueOf(list, "mastersyncPort"), "8090");
    EXPECT_EQ(valueOf(list, "clientID"), "c-9");
    EXPECT_EQ(valueOf(list, "Port"), "5555");
    EXPECT_EQ(valueOf(list, "ServiceVersion"), APP_VERSION.c_str());
    EXPECT_EQ(valueOf(list, "ServiceBuildDate"), Utils::formatBuildTimestamp(BUILD_DATE, false).c_str());
    EXPECT_EQ(valueOf(list, "Manufacturer"), "Quorbal");
    EXPECT_EQ(valueOf(list, "OS"), OS_NAME.c_str());
    EXPECT_EQ(valueOf(list, "Ip"), Utils::getLocalAddress().c_str());
}

TEST(DeviceDataProvider, ReleasedCameraDriverGivesAnEmptyListAndTheFlagStartsClear) {
    auto driver = std::make_shared<Driver::SightraDriver>("127.0.0.1", 9, 200ms);
    const DeviceDataProvider provider(driver);
    EXPECT_FALSE(provider.attributes_sent);
    // This drops the last owner, so the provider's weak reference expires and even the fixed rows
    // are left out.
    driver.reset();
    EXPECT_TRUE(provider.attributes().empty());
}

}  // namespace
}  // namespace quorbal::Engine::Sync
