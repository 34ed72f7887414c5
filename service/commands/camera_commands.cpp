#include "camera_commands.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include "camera_error.h"
#include "command_replies.h"
#include "driver.h"
#include "recognition_recorder.h"
#include "request_args.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Utils::Models;
using Poco::JSON::Object;
using Utils::Errors::CameraError;

CommandReply codeOnly(int code) {
    return {code, codeReply(code), {}};
}

template <typename Result, typename = void>
struct HasReplyText : std::false_type {};
template <typename Result>
struct HasReplyText<Result, std::void_t<decltype(CommandReplies::toReplyText(std::declval<const Result&>()))>>
    : std::true_type {};
template <typename Result, typename = void>
struct HasFlatReplyText : std::false_type {};
template <typename Result>
struct HasFlatReplyText<Result,
                        std::void_t<decltype(CommandReplies::toFlatReplyText(std::declval<const Result&>()))>>
    : std::true_type {};

// data{...} or data[...] with code 0, the plain envelope otherwise.
template <typename Result>
CommandReply withData(const CommandContext& context, const std::pair<int, Result>& result) {
    if (result.first != 0) return codeOnly(result.first);
    if constexpr (HasReplyText<Result>::value) {
        if (context.replyAsText) return {0, nullptr, CommandReplies::toReplyText(result.second)};
    }
    return {0, dataReply(0, CommandReplies::toJson(result.second)), {}};
}

template <typename Result>
CommandReply flatShape(const CommandContext& context, const std::pair<int, Result>& result) {
    if (result.first != 0) return codeOnly(result.first);
    if constexpr (HasFlatReplyText<Result>::value) {
        if (context.replyAsText) return {0, nullptr, CommandReplies::toFlatReplyText(result.second)};
    }
    return {0, CommandReplies::toFlatJson(result.second), {}};
}

// The reference is good only as long as a shared_ptr, such as the one in the context, holds the
// driver.
const Driver::SightraDriver& camera(const CommandContext& context) {
    return requireDriver(context.driver);
}

// Members whose conversion failure is not a -6200 reply but an unmapped failure of the request.
template <typename Read>
auto unmapped(Read read) {
    try {
        return read();
    } catch (const ArgumentError& error) {
        // runCameraCommand catches ArgumentError alone, so the change of type lets the failure
        // pass it and reach the caller as an exception.
        throw Poco::DataFormatException(error.what());
    }
}

CommandReply addItemTemplate(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    return withData(context, camera(context).add_item_template({args.text("id")}));
}

CommandReply getItemTemplateList(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    return flatShape(context, camera(context).get_item_template_list({args.text("id")}));
}

// Here the request is filled first, so a missing id or sid gives the JsonParsingFailed reply even
// when there is no driver.
CommandReply deleteItemTemplate(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    DeleteItemTemplateReq request;
    request.id = args.text("id");
    request.sid = args.text("sid");
    return codeOnly(camera(context).delete_item_template(request));
}

CommandReply getItemList(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_item_list());
}

CommandReply deleteItem(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    return codeOnly(camera(context).delete_item({args.text("id")}));
}

CommandReply clearAllTemplate(const Object&, const CommandContext& context) {
    return codeOnly(camera(context).clear_all_template());
}

CommandReply exportTemplate(const Object& body, const CommandContext& context) {
    ExportTemplateReq request;
    // Without ids the request goes out with an empty list. A present ids that is not an array
    // throws, since getArray gives a null pointer for it; an element that cannot become text
    // throws too, through unmapped.
    if (body.has("ids")) {
        const Poco::JSON::Array::Ptr ids = body.getArray("ids");
        if (ids.isNull()) throw Poco::DataFormatException("ids is not an array");
        for (const auto& id : *ids)
            request.ids.push_back(unmapped([&] { return RequestArgs::toText(id, "ids"); }));
    }
    return codeOnly(camera(context).export_template(request));
}

CommandReply exportTemplateStatus(const Object&, const CommandContext& context) {
    return flatShape(context, camera(context).export_template_status());
}

CommandReply importTemplateStatus(const Object&, const CommandContext& context) {
    return flatShape(context, camera(context).import_template_status());
}

// Fits a request type with upload and download members, so the three sync modes share one reading
// of the flags.
template <typename Request>
Request syncFlags(const RequestArgs& args) {
    Request request;
    request.upload = args.flag("upload");
    request.download = args.flag("download");
    return request;
}

CommandReply setSyncNormal(const Object& body, const CommandContext& context) {
    return codeOnly(camera(context).set_sync_normal(syncFlags<SetSyncNormalReq>(RequestArgs(body))));
}

CommandReply setSyncMaster(const Object& body, const CommandContext& context) {
    return codeOnly(camera(context).set_sync_master(syncFlags<SetSyncMasterReq>(RequestArgs(body))));
}

CommandReply setSyncSlave(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    SetSyncSlaveReq request = syncFlags<SetSyncSlaveReq>(args);
    request.masterIP = args.text("masterIP");
    // The port stays unset in the request when the caller leaves it out, whereas masterIP is
    // required.
    request.mastersyncPort = args.optionalText("mastersyncPort");
    return codeOnly(camera(context).set_sync_slave(request));
}

CommandReply manualSync(const Object&, const CommandContext& context) {
    return codeOnly(camera(context).manual_sync());
}

CommandReply getSyncStatus(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_sync_status());
}

CommandReply getSyncLimit(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_sync_limit());
}

CommandReply setSyncLimit(const Object& body, const CommandContext& context) {
    return codeOnly(camera(context).set_sync_limit({RequestArgs(body).integer("limit")}));
}

CommandReply setSoldOutLimit(const Object& body, const CommandContext& context) {
    return codeOnly(camera(context).set_sold_out_limit({RequestArgs(body).integer("day")}));
}

CommandReply setPredictSpeed(const Object& body, const CommandContext& context) {
    return codeOnly(camera(context).set_predict_speed({RequestArgs(body).text("speed")}));
}

CommandReply getResult(const Object&, const CommandContext& context) {
    Object::Ptr reply = handleGetResult(context.driver, context.writes);
    return {reply->getValue<int>("code"), reply, {}};
}

CommandReply setMaxResult(const Object& body, const CommandContext& context) {
    return codeOnly(camera(context).set_max_result({RequestArgs(body).integer("num")}));
}

CommandReply resultFeedback(const Object& body, const CommandContext& context) {
    // The recording reads the picture folder alone: a copy of every setting per feedback is wasted.
    ConfigMap config;
    {
        std::lock_guard<std::mutex> lock(context.storeMutex);
        const auto folder = context.config.find(kImagesFolderKey);
        if (folder != context.config.end()) config.insert(*folder);
    }
    Object::Ptr reply = handleResultFeedback(body, context.driver, context.writes, std::move(config));
    return {reply->getValue<int>("code"), reply, {}};
}

CommandReply setTime(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    SetTimeReq request;
    request.sec = args.integer("sec");
    request.usec = args.integer("usec");
    return codeOnly(camera(context).set_time(request));
}

CommandReply getDeviceInfo(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_device_info());
}

CommandReply setExtraInfo(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    SetExtraInfoReq request;
    // The three members are optional, but one that is present and cannot be converted throws out
    // of the whole command instead of giving a JsonParsingFailed reply.
    unmapped([&] {
        request.store_name = args.optionalText("store_name");
        request.store_id = args.optionalText("store_id");
        request.store_dep = args.optionalText("store_dep");
        return 0;
    });
    return codeOnly(camera(context).set_extra_info(request));
}

CommandReply getExtraInfo(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_extra_info());
}

CommandReply setCalib(const Object& body, const CommandContext& context) {
    const RequestArgs args(body);
    SetCalibReq request;
    request.top = args.integer("top");
    request.left = args.integer("left");
    request.height = args.integer("height");
    request.width = args.integer("width");
    return codeOnly(camera(context).set_calib(request));
}

CommandReply getCalib(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_calib());
}

CommandReply resetDevice(const Object&, const CommandContext& context) {
    return codeOnly(camera(context).reset_device());
}

CommandReply reboot(const Object&, const CommandContext& context) {
    return codeOnly(camera(context).reboot());
}

CommandReply offlineUpgradeStatus(const Object&, const CommandContext& context) {
    return flatShape(context, camera(context).offline_upgrade_status());
}

CommandReply enableInternetOnce(const Object&, const CommandContext& context) {
    return codeOnly(camera(context).enable_internet_once());
}

CommandReply setLearnmode(const Object& body, const CommandContext& context) {
    return codeOnly(camera(context).set_learnmode({RequestArgs(body).integer("mode")}));
}

CommandReply getLearnmode(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_learnmode());
}

CommandReply getBoardInfo(const Object&, const CommandContext& context) {
    return withData(context, camera(context).get_board_info());
}

constexpr CommandBody kNone = CommandBody::None;
constexpr CommandBody kJson = CommandBody::Json;

// The size is written out: a new row needs 34 raised, or the build stops, while a size above the
// row count would leave trailing rows with an empty name and a null function, which a lookup of
// the empty name would then find. Rows with kNone belong to functions that ignore their Object
// argument.
const std::array<CameraCommand, 34> kCommands = {{
    {"add_item_template", "POST", kJson, false, addItemTemplate},
    {"get_item_template_list", "POST", kJson, false, getItemTemplateList},
    {"delete_item_template", "POST", kJson, false, deleteItemTemplate},
    {"get_item_list", "GET", kNone, false, getItemList},
    {"delete_item", "POST", kJson, false, deleteItem},
    {"clear_all_template", "POST", kNone, false, clearAllTemplate},
    {"export_template", "POST", kJson, false, exportTemplate},
    {"export_template_status", "GET", kNone, false, exportTemplateStatus},
    {"import_template_status", "GET", kNone, false, importTemplateStatus},
    {"set_sync_normal", "POST", kJson, true, setSyncNormal},
    {"set_sync_master", "POST", kJson, true, setSyncMaster},
    {"set_sync_slave", "POST", kJson, true, setSyncSlave},
    {"manual_sync", "POST", kNone, false, manualSync},
    {"get_sync_status", "GET", kNone, false, getSyncStatus},
    {"get_sync_limit", "POST", kNone, false, getSyncLimit},
    {"set_sync_limit", "POST", kJson, true, setSyncLimit},
    {"set_sold_out_limit", "POST", kJson, true, setSoldOutLimit},
    {"set_predict_speed", "POST", kJson, true, setPredictSpeed},
    {"get_result", "GET", kNone, false, getResult},
    {"set_max_result", "POST", kJson, true, setMaxResult},
    {"result_feedback", "POST", kJson, false, resultFeedback},
    {"set_time", "POST", kJson, false, setTime},
    {"get_device_info", "GET", kNone, false, getDeviceInfo},
    {"set_extra_info", "POST", kJson, true, setExtraInfo},
    {"get_extra_info", "GET", kNone, false, getExtraInfo},
    {"set_calib", "POST", kJson, false, setCalib},
    {"get_calib", "GET", kNone, false, getCalib},
    {"reset_device", "POST", kNone, false, resetDevice},
    {"reboot", "POST", kNone, false, reboot},
    {"offline_upgrade_status", "GET", kNone, false, offlineUpgradeStatus},
    {"enable_internet_once", "POST", kNone, false, enableInternetOnce},
    {"set_learnmode", "POST", kJson, true, setLearnmode},
    {"get_learnmode", "GET", kNone, false, getLearnmode},
    {"get_board_info", "GET", kNone, false, getBoardInfo},
}};

}  // namespace

// The pointer leads into the static table, so callers must not free it. The match is exact and
// case-sensitive, and the first hit wins, so a second row with the same name would not be reached.
const CameraCommand* findCameraCommand(std::string_view name) {
    const auto found =
        std::find_if(kCommands.begin(), kCommands.end(), [&](const CameraCommand& command) { return command.name == name; });
    return found == kCommands.end() ? nullptr : &*found;
}

CommandReply runCameraCommand(const CameraCommand& command, const Poco::JSON::Object& args,
                              const CommandContext& context) {
    CommandReply result;
    try {
        result = command.run(args, context);
    } catch (const ArgumentError&) {
        return codeOnly(static_cast<int>(CameraError::JsonParsingFailed));
    }
    // set_sync_limit with code 0 triggers the callback; set_time with code 0 does not, as its row
    // has the flag false. An empty function object is tested for because calling one throws
    // std::bad_function_call.
    if (command.attributesUpdate && result.code == 0 && context.attributesChanged) context.attributesChanged();
    return result;
}

std::string replyText(const CommandReply& reply) {
    return reply.reply.isNull() ? reply.text : toCompactJson(reply.reply);
}

const Driver::SightraDriver& requireDriver(const std::shared_ptr<Driver::SightraDriver>& driver) {
    if (!driver) throw Poco::NullPointerException("No camera driver");
    return *driver;
}

}  // namespace quorbal::Engine::Test
