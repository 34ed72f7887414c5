#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_replies.h"
#include "reply_envelope.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Utils::Models;

const std::string kAwkward = "quote \" back \\ tab\t nl\n caf\xc3\xa9 /";

GetDeviceInfoRes deviceInfo(const std::string& text, int number, bool flag) {
    GetDeviceInfoRes info;
    info.app = text;
    info.engine = "4.3.1";
    info.firmware = "";
    info.item_count = number;
    info.learnMode = -number;
    info.masterIP = text;
    info.masterSN = "SN";
    info.soldOutLimit = 7;
    info.max_result_num = std::numeric_limits<int>::max();
    info.predict_speed = "normal";
    info.sn = text;
    info.sync = "off";
    info.sync_mode = "normal";
    info.upload = flag;
    info.download = !flag;
    info.sync_limit = std::numeric_limits<int>::min();
    info.board = "";
    info.mastersyncPort = text;
    return info;
}

TEST(CommandRepliesText, IsTheTextOfTheObjectForm) {
    struct Case {
        std::function<std::string()> text;
        std::function<Poco::JSON::Object::Ptr()> object;
    };
    const GetDeviceInfoRes plain = deviceInfo("2.6.0", 5, false);
    const GetDeviceInfoRes awkward = deviceInfo(kAwkward, -3, true);
    const GetExtraInfoRes noExtra;
    GetExtraInfoRes someExtra;
    someExtra.store_id = kAwkward;
    GetExtraInfoRes allExtra;
    allExtra.store_name = "Shop";
    allExtra.store_id = "";
    allExtra.store_dep = "fruit";
    const AddItemTemplateRes added{"sid-1", "aGVsbG8/Kw=="};
    const GetSyncStatusRes sync{3, kAwkward, "2026-12-30 01:00:00"};
    const GetSyncLimitRes limit{1000};
    const GetCalibRes calib{1, -2, 300, 400};
    const GetLearnmodeRes learn{1};
    const GetBoardInfoRes board{"B", "client", "e", "f", kAwkward, "normal"};
    const ExportTemplateStatusRes exported{kAwkward, "t.evo", 2};
    const ImportTemplateStatusRes imported{"done", 0};
    const OfflineUpgradeStatusRes upgrade{"", -1};

    const auto data = [](const auto& result) {
        return Case{[&result] { return CommandReplies::toReplyText(result); },
                    [&result] { return dataReply(0, CommandReplies::toJson(result)); }};
    };
    const auto flat = [](const auto& result) {
        return Case{[&result] { return CommandReplies::toFlatReplyText(result); },
                    [&result] { return CommandReplies::toFlatJson(result); }};
    };
    // The results live as long as the cases that read them.
    const std::vector<std::pair<const char*, Case>> cases = {
        {"device info", data(plain)},
        {"device info with awkward text and extremes", data(awkward)},
        {"extra info, nothing present", data(noExtra)},
        {"extra info, one present", data(someExtra)},
        {"extra info, all present", data(allExtra)},
        {"added template", data(added)},
        {"sync status", data(sync)},
        {"sync limit", data(limit)},
        {"calibration", data(calib)},
        {"learn mode", data(learn)},
        {"board info", data(board)},
        {"export status", flat(exported)},
        {"import status", flat(imported)},
        {"upgrade status", flat(upgrade)},
    };
    for (const auto& [name, row] : cases)
        EXPECT_EQ(row.text(), toCompactJson(row.object())) << "case: " << name;
}

TEST(CommandRepliesText, DeviceInfoKeysComeInAscendingOrder) {
    EXPECT_EQ(CommandReplies::toReplyText(deviceInfo("x", 5, false)),
              R"({"code":0,"data":{"app":"x","board":"","download":true,"engine":"4.3.1","firmware":"",)"
              R"("item_count":5,"learnMode":-5,"masterIP":"x","masterSN":"SN","mastersyncPort":"x",)"
              R"("max_result_num":2147483647,"predict_speed":"normal","sn":"x","soldOutLimit":7,"sync":"off",)"
              R"("sync_limit":-2147483648,"sync_mode":"normal","upload":false}})");
}

}  // namespace
}  // namespace quorbal::Engine::Test
