#include "command_replies.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "compact_json.h"

namespace quorbal::Engine::Test::CommandReplies {

using namespace Utils::Models;
using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// The code is fixed at 0 because flatShape in camera_commands.cpp answers another code itself and
// does not come here.
Object::Ptr flat() {
    Object::Ptr reply = new Object();
    reply->set("code", 0);
    return reply;
}

// The members of each reply made of plain values, listed once for both forms: the JSON library's
// object and the compact text written straight from the result.
template <typename Out>
void describe(Out& out, const AddItemTemplateRes& result) {
    out("sid", result.sid);
    out("image", result.image);
}

template <typename Out>
void describe(Out& out, const GetSyncStatusRes& result) {
    out("count", result.count);
    out("message", result.message);
    out("synctime", result.synctime);
}

template <typename Out>
void describe(Out& out, const GetSyncLimitRes& result) {
    out("limit", result.limit);
}

template <typename Out>
void describe(Out& out, const GetDeviceInfoRes& result) {
    out("app", result.app);
    out("engine", result.engine);
    out("firmware", result.firmware);
    out("masterIP", result.masterIP);
    out("masterSN", result.masterSN);
    out("predict_speed", result.predict_speed);
    out("sn", result.sn);
    out("sync", result.sync);
    out("sync_mode", result.sync_mode);
    out("board", result.board);
    out("mastersyncPort", result.mastersyncPort);
    out("item_count", result.item_count);
    out("learnMode", result.learnMode);
    out("soldOutLimit", result.soldOutLimit);
    out("max_result_num", result.max_result_num);
    out("sync_limit", result.sync_limit);
    out("download", result.download);
    out("upload", result.upload);
}

template <typename Out>
void describe(Out& out, const GetExtraInfoRes& result) {
    // Members the camera left out stay out.
    if (result.store_name) out("store_name", *result.store_name);
    if (result.store_id) out("store_id", *result.store_id);
    if (result.store_dep) out("store_dep", *result.store_dep);
}

template <typename Out>
void describe(Out& out, const GetCalibRes& result) {
    out("top", result.top);
    out("left", result.left);
    out("height", result.height);
    out("width", result.width);
}

template <typename Out>
void describe(Out& out, const GetLearnmodeRes& result) {
    out("mode", result.mode);
}

template <typename Out>
void describe(Out& out, const GetBoardInfoRes& result) {
    out("board", result.board);
    out("clientID", result.clientID);
    out("engine", result.engine);
    out("firmware", result.firmware);
    out("sn", result.sn);
    out("syncMode", result.syncMode);
}

template <typename Out>
void describe(Out& out, const ExportTemplateStatusRes& result) {
    out("filename", result.filename);
    out("msg", result.msg);
    out("status", result.status);
}

template <typename Out>
void describe(Out& out, const ImportTemplateStatusRes& result) {
    out("msg", result.msg);
    out("status", result.status);
}

template <typename Out>
void describe(Out& out, const OfflineUpgradeStatusRes& result) {
    out("msg", result.msg);
    out("status", result.status);
}

struct ObjectOut {
    Object::Ptr object = new Object();
    template <typename Value>
    void operator()(const std::string& key, const Value& value) {
        object->set(key, value);
    }
};

// Members kept as they come and written in ascending key order, as the object's text has them.
class TextOut {
public:
    TextOut() { members_.reserve(20); }
    void operator()(std::string_view key, const std::string& value) { members_.push_back({key, &value, 0, Kind::Text}); }
    void operator()(std::string_view key, int value) { members_.push_back({key, nullptr, value, Kind::Number}); }
    void operator()(std::string_view key, bool value) { members_.push_back({key, nullptr, value, Kind::Flag}); }

    void write(std::string& out) {
        std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
        out += '{';
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const Member& member = members_[i];
            if (i > 0) out += ',';
            appendJsonText(out, member.key);
            out += ':';
            if (member.kind == Kind::Text) {
                appendJsonText(out, *member.text);
            } else if (member.kind == Kind::Number) {
                appendJsonNumber(out, member.number);
            } else {
                appendJsonFlag(out, member.number != 0);
            }
        }
        out += '}';
    }

private:
    enum class Kind { Text, Number, Flag };
    struct Member {
        std::string_view key;
        const std::string* text;
        long long number;
        Kind kind;
    };
    std::vector<Member> members_;
};

template <typename Result>
Object::Ptr objectOf(const Result& result, Object::Ptr object = new Object()) {
    ObjectOut out{std::move(object)};
    describe(out, result);
    return out.object;
}

template <typename Result>
std::string dataText(const Result& result) {
    TextOut out;
    describe(out, result);
    std::string text = R"({"code":0,"data":)";
    out.write(text);
    text += '}';
    return text;
}

template <typename Result>
std::string flatText(const Result& result) {
    TextOut out;
    out("code", 0);
    describe(out, result);
    std::string text;
    out.write(text);
    return text;
}

}  // namespace

Object::Ptr toJson(const AddItemTemplateRes& result) {
    return objectOf(result);
}

// Gives a bare array, so an empty item list becomes [] and not null.
Array::Ptr toJson(const GetItemListRes& result) {
    Array::Ptr items = new Array();
    for (const auto& item : result.data) {
        Object::Ptr entry = new Object();
        entry->set("id", item.id);
        entry->set("count", item.count);
        items->add(entry);
    }
    return items;
}

Object::Ptr toJson(const GetSyncStatusRes& result) {
    return objectOf(result);
}

Object::Ptr toJson(const GetSyncLimitRes& result) {
    return objectOf(result);
}

Object::Ptr toJson(const GetResultRes& result) {
    // Items keep the model's order; the recorder stores the ids in the same order, where the first
    // counts as top1.
    Array::Ptr items = new Array();
    for (const auto& item : result.items) {
        Object::Ptr entry = new Object();
        entry->set("id", item.id);
        entry->set("score", item.score);
        items->add(entry);
    }
    Object::Ptr data = new Object();
    data->set("items", items);
    data->set("sid", result.sid);
    return data;
}

Object::Ptr toJson(const GetDeviceInfoRes& result) {
    return objectOf(result);
}

Object::Ptr toJson(const GetExtraInfoRes& result) {
    return objectOf(result);
}

Object::Ptr toJson(const GetCalibRes& result) {
    return objectOf(result);
}

Object::Ptr toJson(const GetLearnmodeRes& result) {
    return objectOf(result);
}

Object::Ptr toJson(const GetBoardInfoRes& result) {
    return objectOf(result);
}

// An empty list still gives a data array, and max stands beside that array, not inside it.
Object::Ptr toFlatJson(const GetItemTemplateListRes& result) {
    Array::Ptr sids = new Array();
    for (const auto& sid : result.data) sids->add(sid);
    Object::Ptr reply = flat();
    reply->set("data", sids);
    reply->set("max", result.max);
    return reply;
}

Object::Ptr toFlatJson(const ExportTemplateStatusRes& result) {
    return objectOf(result, flat());
}

Object::Ptr toFlatJson(const ImportTemplateStatusRes& result) {
    return objectOf(result, flat());
}

Object::Ptr toFlatJson(const OfflineUpgradeStatusRes& result) {
    return objectOf(result, flat());
}

std::string toReplyText(const AddItemTemplateRes& result) {
    return dataText(result);
}

std::string toReplyText(const GetSyncStatusRes& result) {
    return dataText(result);
}

std::string toReplyText(const GetSyncLimitRes& result) {
    return dataText(result);
}

std::string toReplyText(const GetDeviceInfoRes& result) {
    return dataText(result);
}

std::string toReplyText(const GetExtraInfoRes& result) {
    return dataText(result);
}

std::string toReplyText(const GetCalibRes& result) {
    return dataText(result);
}

std::string toReplyText(const GetLearnmodeRes& result) {
    return dataText(result);
}

std::string toReplyText(const GetBoardInfoRes& result) {
    return dataText(result);
}

std::string toFlatReplyText(const ExportTemplateStatusRes& result) {
    return flatText(result);
}

std::string toFlatReplyText(const ImportTemplateStatusRes& result) {
    return flatText(result);
}

std::string toFlatReplyText(const OfflineUpgradeStatusRes& result) {
    return flatText(result);
}

}  // namespace quorbal::Engine::Test::CommandReplies
