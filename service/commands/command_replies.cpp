/*
 * Builds the JSON that the local API returns from the camera's result models. The toJson overloads
 * give the value meant for the reply's data member and leave the code to the caller, while the
 * toFlatJson overloads give a whole reply that starts from flat with code 0. Both are therefore
 * meant for successful results. Each call allocates new objects held by Poco's counted pointers,
 * and nothing is shared between calls.
 */
#include "command_replies.h"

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

// Serves the two status replies that have just these members; the export status builds its own
// because it also carries a filename.
Object::Ptr flatStatus(const std::string& msg, int status) {
    Object::Ptr reply = flat();
    reply->set("msg", msg);
    reply->set("status", status);
    return reply;
}

// An unset value leaves the key out altogether rather than writing null, whereas an optional that
// holds an empty string is still written.
void setPresent(Object& object, const std::string& key, const std::optional<std::string>& value) {
    if (value) object.set(key, *value);
}

}  // namespace

Object::Ptr toJson(const AddItemTemplateRes& result) {
    Object::Ptr data = new Object();
    data->set("sid", result.sid);
    data->set("image", result.image);
    return data;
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
    Object::Ptr data = new Object();
    data->set("count", result.count);
    data->set("message", result.message);
    data->set("synctime", result.synctime);
    return data;
}

Object::Ptr toJson(const GetSyncLimitRes& result) {
    Object::Ptr data = new Object();
    data->set("limit", result.limit);
    return data;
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

// The key spellings are mixed, such as sync_mode beside learnMode, and clients see them as they
// stand, so keep each one. Poco's Object sorts its keys by default, so the order of these calls
// does not show in the output.
Object::Ptr toJson(const GetDeviceInfoRes& result) {
    Object::Ptr data = new Object();
    data->set("app", result.app);
    data->set("engine", result.engine);
    data->set("firmware", result.firmware);
    data->set("masterIP", result.masterIP);
    data->set("masterSN", result.masterSN);
    data->set("predict_speed", result.predict_speed);
    data->set("sn", result.sn);
    data->set("sync", result.sync);
    data->set("sync_mode", result.sync_mode);
    data->set("board", result.board);
    data->set("mastersyncPort", result.mastersyncPort);
    data->set("item_count", result.item_count);
    data->set("learnMode", result.learnMode);
    data->set("soldOutLimit", result.soldOutLimit);
    data->set("max_result_num", result.max_result_num);
    data->set("sync_limit", result.sync_limit);
    data->set("download", result.download);
    data->set("upload", result.upload);
    return data;
}

Object::Ptr toJson(const GetExtraInfoRes& result) {
    // Members the camera left out stay out.
    Object::Ptr data = new Object();
    setPresent(*data, "store_name", result.store_name);
    setPresent(*data, "store_id", result.store_id);
    setPresent(*data, "store_dep", result.store_dep);
    return data;
}

Object::Ptr toJson(const GetCalibRes& result) {
    Object::Ptr data = new Object();
    data->set("top", result.top);
    data->set("left", result.left);
    data->set("height", result.height);
    data->set("width", result.width);
    return data;
}

Object::Ptr toJson(const GetLearnmodeRes& result) {
    Object::Ptr data = new Object();
    data->set("mode", result.mode);
    return data;
}

// The key here is syncMode, while the device info uses sync_mode.
Object::Ptr toJson(const GetBoardInfoRes& result) {
    Object::Ptr data = new Object();
    data->set("board", result.board);
    data->set("clientID", result.clientID);
    data->set("engine", result.engine);
    data->set("firmware", result.firmware);
    data->set("sn", result.sn);
    data->set("syncMode", result.syncMode);
    return data;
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
    Object::Ptr reply = flat();
    reply->set("filename", result.filename);
    reply->set("msg", result.msg);
    reply->set("status", result.status);
    return reply;
}

Object::Ptr toFlatJson(const ImportTemplateStatusRes& result) {
    return flatStatus(result.msg, result.status);
}

Object::Ptr toFlatJson(const OfflineUpgradeStatusRes& result) {
    return flatStatus(result.msg, result.status);
}

}  // namespace quorbal::Engine::Test::CommandReplies
