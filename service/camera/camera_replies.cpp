/*
 * Fills result models from the JSON of a camera reply. Most overloads pick the object that holds
 * the members, the root or its "data", and pass readFields() a table of keys and member pointers;
 * lists are walked element by element. Lists are appended to and fields are written one at a time,
 * so each overload expects a fresh model, and a model is unusable once an exception has left the
 * overload.
 */
#include "camera_replies.h"

#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "strict_json.h"

namespace quorbal::Engine::Driver::CameraReplies {
namespace {

using namespace StrictJson;
using namespace quorbal::Utils::Models;

// Holds a pointer to a text, int or bool member of Res. The alternative it holds selects the JSON
// reader, so a key's expected type follows from the model's declaration, and a field of another
// type needs a new alternative here and a new branch in readFields().
template <class Res>
using Member = std::variant<std::string Res::*, int Res::*, bool Res::*>;

// Reads each named member with the strict type of the model field it fills, in the order given.
template <class Res>
void readFields(const boost::json::object& from, Res& out,
                std::initializer_list<std::pair<const char*, Member<Res>>> fields) {
    // The first bad member in table order is the one that throws; fields before it have already
    // been written.
    for (const auto& [key, member] : fields) {
        if (const auto text = std::get_if<std::string Res::*>(&member)) {
            out.*(*text) = readText(from, key);
        } else if (const auto number = std::get_if<int Res::*>(&member)) {
            out.*(*number) = readInt(from, key);
        } else {
            // Only the bool alternative is left at this point, so std::get cannot pick the wrong
            // one.
            out.*std::get<bool Res::*>(member) = readFlag(from, key);
        }
    }
}

// Logs a line in the command's own wording, then throws. CameraExchange::run() catches the
// exception, logs its text as a second error line and returns kCameraLost.
[[noreturn]] void failUnexpected(const std::string& line, const std::string& member) {
    LogHolder::instance().logger()->error(line);
    throw std::runtime_error("member \"" + member + "\" has an unexpected type");
}

}  // namespace

void read(const boost::json::object& root, AddItemTemplateRes& out) {
    using Res = AddItemTemplateRes;
    readFields(readObject(root, "data"), out, {{"sid", &Res::sid}, {"image", &Res::image}});
}

void read(const boost::json::object& root, GetItemTemplateListRes& out) {
    // A list that findValue() does not find leaves out.data empty and is no error, but a value
    // that is present must be an array.
    if (const boost::json::value* data = findValue(root, "data")) {
        if (!data->is_array()) failUnexpected("get_item_template_list() unexpected data type;", "data");
        for (const auto& element : data->get_array()) out.data.push_back(asText(element, "data[]"));
    }
    // "max" sits beside "data" on the root, and it is required even when the list is missing.
    out.max = readInt(root, "max");
}

void read(const boost::json::object& root, GetItemListRes& out) {
    const boost::json::value* data = findValue(root, "data");
    // No list counts as an empty one, so the command still succeeds with code 0.
    if (data == nullptr) {
        LogHolder::instance().logger()->info("get_item_list(): data is null, returning empty list");
        return;
    }
    if (!data->is_array()) failUnexpected("get_item_list(): unexpected type for field data", "data");
    for (const auto& element : data->get_array()) {
        // A new ItemCount for each element keeps values from one element out of the next and lets
        // it be moved into the list.
        ItemCount item;
        readFields(asObject(element, "data[]"), item, {{"id", &ItemCount::id}, {"count", &ItemCount::count}});
        out.data.push_back(std::move(item));
    }
}

void read(const boost::json::object& root, ExportTemplateStatusRes& out) {
    using Res = ExportTemplateStatusRes;
    // The status members lie directly on the root here, with no "data" object around them; the
    // import and upgrade replies are read the same way.
    readFields(root, out, {{"msg", &Res::msg}, {"filename", &Res::filename}, {"status", &Res::status}});
}

void read(const boost::json::object& root, ImportTemplateStatusRes& out) {
    readFields(root, out, {{"msg", &ImportTemplateStatusRes::msg}, {"status", &ImportTemplateStatusRes::status}});
}

void read(const boost::json::object& root, OfflineUpgradeStatusRes& out) {
    readFields(root, out, {{"msg", &OfflineUpgradeStatusRes::msg}, {"status", &OfflineUpgradeStatusRes::status}});
}

void read(const boost::json::object& root, GetSyncStatusRes& out) {
    using Res = GetSyncStatusRes;
    readFields(readObject(root, "data"), out,
               {{"count", &Res::count}, {"message", &Res::message}, {"synctime", &Res::synctime}});
}

void read(const boost::json::object& root, GetSyncLimitRes& out) {
    readFields(readObject(root, "data"), out, {{"limit", &GetSyncLimitRes::limit}});
}

void read(const boost::json::object& root, GetResultRes& out) {
    const auto& data = readObject(root, "data");
    const boost::json::value* items = findValue(data, "items");
    // There is no early return for missing items, unlike in the item list, because "sid" still has
    // to be read below.
    if (items == nullptr) {
        LogHolder::instance().logger()->info("get_result(): items is null, returning empty item list");
    } else if (!items->is_array()) {
        failUnexpected("get_result(): unexpected type for field items", "items");
    } else {
        for (const auto& element : items->get_array()) {
            const auto& item = asObject(element, "items[]");
            // The braces fill the element in declaration order, so the id must stay ahead of the
            // score in the model.
            out.items.push_back({readText(item, "id"), readScore(item, "score")});
        }
    }
    out.sid = readText(data, "sid");
}

void read(const boost::json::object& root, GetDeviceInfoRes& out) {
    using Res = GetDeviceInfoRes;
    const auto& data = readObject(root, "data");
    // These sixteen members are all required: one missing or mistyped member fails the whole
    // reply.
    readFields(data, out,
               {{"app", &Res::app}, {"engine", &Res::engine}, {"firmware", &Res::firmware},
                {"item_count", &Res::item_count}, {"learnMode", &Res::learnMode}, {"masterIP", &Res::masterIP},
                {"masterSN", &Res::masterSN}, {"soldOutLimit", &Res::soldOutLimit},
                {"max_result_num", &Res::max_result_num}, {"predict_speed", &Res::predict_speed}, {"sn", &Res::sn},
                {"sync", &Res::sync}, {"sync_mode", &Res::sync_mode}, {"sync_limit", &Res::sync_limit},
                {"upload", &Res::upload}, {"download", &Res::download}});
    // Board and port are optional in the reply; a missing one becomes an empty text, which the
    // caller cannot tell from an empty text sent by the camera.
    out.board = readOptionalText(data, "board").value_or("");
    out.mastersyncPort = readOptionalText(data, "mastersyncPort").value_or("");
}

void read(const boost::json::object& root, GetExtraInfoRes& out) {
    const auto found = root.find("data");
    // Missing extra info is no error: without an object under "data" the model stays as it came in
    // and the command succeeds.
    if (found == root.end() || !found->value().is_object()) return;
    const auto& data = found->value().get_object();
    // Each value is stored as readOptionalText() returns it, with no default filled in, unlike
    // board and mastersyncPort in the device info.
    out.store_name = readOptionalText(data, "store_name");
    out.store_id = readOptionalText(data, "store_id");
    out.store_dep = readOptionalText(data, "store_dep");
}

void read(const boost::json::object& root, GetCalibRes& out) {
    using Res = GetCalibRes;
    readFields(readObject(root, "data"), out,
               {{"left", &Res::left}, {"top", &Res::top}, {"width", &Res::width}, {"height", &Res::height}});
}

void read(const boost::json::object& root, GetLearnmodeRes& out) {
    readFields(readObject(root, "data"), out, {{"mode", &GetLearnmodeRes::mode}});
}

void read(const boost::json::object& root, GetBoardInfoRes& out) {
    using Res = GetBoardInfoRes;
    readFields(readObject(root, "data"), out,
               {{"board", &Res::board}, {"clientID", &Res::clientID}, {"engine", &Res::engine},
                {"firmware", &Res::firmware}, {"sn", &Res::sn}, {"syncMode", &Res::syncMode}});
}

}  // namespace quorbal::Engine::Driver::CameraReplies
