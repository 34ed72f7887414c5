/*
 * Fills result models from parsed camera replies; the type of the out parameter picks the
 * overload. Most overloads take the "data" object and pass its members through the StrictJson
 * readers one by one. Models are filled in place, so an exception partway leaves the members
 * already assigned. The list overloads append to the vector they are given and take an absent list
 * as empty, while a value that is not an array is logged and thrown.
 */
#include "camera_replies.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "strict_json.h"

namespace quorbal::Engine::Driver::CameraReplies {
namespace {

using namespace StrictJson;

// Logs the caller's line first, because the exception names only the member and not the reply it
// came from. Being noreturn, it lets callers go straight on to get_array().
[[noreturn]] void failUnexpected(const std::string& line, const std::string& member) {
    LogHolder::instance().logger()->error(line);
    throw std::runtime_error("member \"" + member + "\" has an unexpected type");
}

}  // namespace

void read(const boost::json::object& root, AddItemTemplateRes& out) {
    const auto& data = readObject(root, "data");
    out.sid = readText(data, "sid");
    out.image = readText(data, "image");
}

void read(const boost::json::object& root, GetItemTemplateListRes& out) {
    if (const boost::json::value* data = findValue(root, "data")) {
        if (!data->is_array()) failUnexpected("get_item_template_list() unexpected data type;", "data");
        for (const auto& element : data->get_array()) out.data.push_back(asText(element, "data[]"));
    }
    // "max" sits beside "data" at the root, not inside it, so it is read even when no list came.
    out.max = readInt(root, "max");
}

void read(const boost::json::object& root, GetItemListRes& out) {
    const boost::json::value* data = findValue(root, "data");
    // An absent list is a valid reply: out.data keeps what it held, which is nothing for a fresh
    // model.
    if (data == nullptr) {
        LogHolder::instance().logger()->info("get_item_list(): data is null, returning empty list");
        return;
    }
    if (!data->is_array()) failUnexpected("get_item_list(): unexpected type for field data", "data");
    for (const auto& element : data->get_array()) {
        const auto& item = asObject(element, "data[]");
        // Both members are read before the element is appended, so a bad item is not half added;
        // the items before it stay in the list.
        out.data.push_back({readText(item, "id"), readInt(item, "count")});
    }
}

// This overload and the two after it take their members from the root itself, not from a "data"
// object.
void read(const boost::json::object& root, ExportTemplateStatusRes& out) {
    out.msg = readText(root, "msg");
    out.filename = readText(root, "filename");
    out.status = readInt(root, "status");
}

void read(const boost::json::object& root, ImportTemplateStatusRes& out) {
    out.msg = readText(root, "msg");
    out.status = readInt(root, "status");
}

void read(const boost::json::object& root, OfflineUpgradeStatusRes& out) {
    out.msg = readText(root, "msg");
    out.status = readInt(root, "status");
}

void read(const boost::json::object& root, GetSyncStatusRes& out) {
    const auto& data = readObject(root, "data");
    out.count = readInt(data, "count");
    out.message = readText(data, "message");
    out.synctime = readText(data, "synctime");
}

void read(const boost::json::object& root, GetSyncLimitRes& out) {
    out.limit = readInt(readObject(root, "data"), "limit");
}

void read(const boost::json::object& root, GetResultRes& out) {
    const auto& data = readObject(root, "data");
    const boost::json::value* items = findValue(data, "items");
    // A result without items still carries a sid, so this branch logs and falls through to the
    // last read instead of returning as the item list overload does.
    if (items == nullptr) {
        LogHolder::instance().logger()->info("get_result(): items is null, returning empty item list");
    } else if (!items->is_array()) {
        failUnexpected("get_result(): unexpected type for field items", "items");
    } else {
        for (const auto& element : items->get_array()) {
            const auto& item = asObject(element, "items[]");
            out.items.push_back({readText(item, "id"), readScore(item, "score")});
        }
    }
    out.sid = readText(data, "sid");
}

void read(const boost::json::object& root, GetDeviceInfoRes& out) {
    const auto& data = readObject(root, "data");
    out.app = readText(data, "app");
    out.engine = readText(data, "engine");
    out.firmware = readText(data, "firmware");
    out.item_count = readInt(data, "item_count");
    out.learnMode = readInt(data, "learnMode");
    out.masterIP = readText(data, "masterIP");
    out.masterSN = readText(data, "masterSN");
    out.soldOutLimit = readInt(data, "soldOutLimit");
    out.max_result_num = readInt(data, "max_result_num");
    out.predict_speed = readText(data, "predict_speed");
    out.sn = readText(data, "sn");
    out.sync = readText(data, "sync");
    out.sync_mode = readText(data, "sync_mode");
    out.sync_limit = readInt(data, "sync_limit");
    out.upload = readFlag(data, "upload");
    out.download = readFlag(data, "download");
    // When the reader returns no value, the model gets "", which callers cannot tell from an empty
    // text in the reply.
    out.board = readOptionalText(data, "board").value_or("");
    out.mastersyncPort = readOptionalText(data, "mastersyncPort").value_or("");
}

void read(const boost::json::object& root, GetExtraInfoRes& out) {
    const auto found = root.find("data");
    // A reply whose "data" is absent or not an object leaves the model untouched and does not
    // throw.
    if (found == root.end() || !found->value().is_object()) return;
    const auto& data = found->value().get_object();
    // These stay optional in the model, so an absent value remains distinct from an empty one,
    // unlike board in the device information.
    out.store_name = readOptionalText(data, "store_name");
    out.store_id = readOptionalText(data, "store_id");
    out.store_dep = readOptionalText(data, "store_dep");
}

void read(const boost::json::object& root, GetCalibRes& out) {
    const auto& data = readObject(root, "data");
    out.left = readInt(data, "left");
    out.top = readInt(data, "top");
    out.width = readInt(data, "width");
    out.height = readInt(data, "height");
}

void read(const boost::json::object& root, GetLearnmodeRes& out) {
    out.mode = readInt(readObject(root, "data"), "mode");
}

void read(const boost::json::object& root, GetBoardInfoRes& out) {
    const auto& data = readObject(root, "data");
    out.board = readText(data, "board");
    out.clientID = readText(data, "clientID");
    out.engine = readText(data, "engine");
    out.firmware = readText(data, "firmware");
    out.sn = readText(data, "sn");
    out.syncMode = readText(data, "syncMode");
}

}  // namespace quorbal::Engine::Driver::CameraReplies
