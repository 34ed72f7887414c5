/*
 * Turns each camera command into a request on one of two links and its reply into a code with a
 * typed model. Most methods log their arguments and go through the helpers fetch() or command(),
 * which build a CameraExchange for the one call. Uploads, exports and their status polls use
 * operation_, and the short commands use quick_. The two calls whose good reply is a file,
 * download_template() and get_image(), run the client themselves under CameraExchange::reach().
 * Text taken from requests or replies passes through logText() before it is logged.
 */
#include "driver.h"

#include <optional>
#include <ostream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "camera_exchange.h"
#include "camera_replies.h"
#include "log_holder.h"
#include "log_text.h"

namespace quorbal::Engine::Driver {
namespace {

using boost::json::object;
using namespace quorbal::Utils::Models;
using Utils::logText;

// Returned by download_template() alone, both for a lost exchange and for any status but 200; the
// other calls return CameraExchange::kCameraLost or the status itself.
constexpr int kNetworkError = -6207;
// The two file replies; every other reply is an envelope within the client's own bound (16 MiB). The
// picture is a quick call, bounded in time like the other ones.
constexpr std::size_t kPictureMaxBytes = 32 * REST::ExchangeBounds::kMiB;
constexpr REST::ExchangeBounds kTemplateFileBounds{512 * REST::ExchangeBounds::kMiB,
                                                   REST::RestClient::kTransferDeadline};

std::shared_ptr<spdlog::logger> logger() {
    return LogHolder::instance().logger();
}

// Code 0 comes back only after the reader has finished. If it throws halfway, query() returns
// kCameraLost and the half-filled model is dropped for an empty Res, so callers may use the second
// member only when the first is 0.
template <class Res>
std::pair<int, Res> fetch(const CameraLink& client, const char* op, const CameraRequest& request) {
    Res model;
    const int code = CameraExchange(client, op).query(
        request, [&model](const object& root) { CameraReplies::read(root, model); });
    if (code != 0) return {code, Res{}};
    return {0, std::move(model)};
}

// Commands without parameters log only their name.
template <class Res>
std::pair<int, Res> fetchPlain(const CameraLink& client, const char* op, const CameraRequest& request) {
    logger()->info("{}() called;", op);
    return fetch<Res>(client, op, request);
}

// Import and upgrade report the same two members.
template <class Res>
std::pair<int, Res> fetchOperationStatus(const CameraLink& client, const char* op) {
    auto result = fetchPlain<Res>(client, op, CameraRequest::get());
    if (result.first == 0) {
        logger()->info("{}() completed; msg={}, status={};", op, logText(result.second.msg), result.second.status);
    }
    return result;
}

// The body is a JSON null, sent as such, so the command is still a POST with a JSON body.
int commandPlain(const CameraLink& client, const char* op) {
    logger()->info("{}() called;", op);
    return CameraExchange(client, op).command(CameraRequest::post(nullptr));
}

// A non-zero envelope code is returned without a log line here; only failures of the exchange
// itself are logged.
int command(const CameraLink& client, const char* op, object body) {
    return CameraExchange(client, op).command(CameraRequest::post(std::move(body)));
}

// The uploaded part is named after the command, not after the caller's file: import_template gives
// "import_template.evo".
std::string packageName(const char* op) {
    return std::string(op) + ".evo";
}

// Both overloads below end here, so an upload from memory and one from disk are logged and sent
// alike.
int sendFile(const CameraLink& client, const char* op, std::uint64_t size, const CameraRequest& request) {
    logger()->info("{}() called with file size: {};", op, size);
    return CameraExchange(client, op).command(request);
}

// The request only views the caller's bytes. That is enough because the call does not return
// before the upload is over.
int sendFile(const CameraLink& client, const char* op, const Bytes& file) {
    return sendFile(client, op, file.size(), CameraRequest::postFile(packageName(op), {file.data(), file.size()}));
}

// Passes on the range instead of loading the file, so a large package need not fit in memory.
int sendFile(const CameraLink& client, const char* op, const REST::FileRange& file) {
    return sendFile(client, op, file.length, CameraRequest::postStoredFile(packageName(op), file));
}

int setSyncMode(const CameraLink& client, const char* op, bool upload, bool download) {
    logger()->info("{}() called with upload: {}, download: {};", op, upload, download);
    return command(client, op, {{"upload", upload}, {"download", download}});
}

// Gives "a, b" for two entries and an empty string for none; the callers add the brackets. Each
// entry is passed through logText() by itself.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : ", ") + logText(texts[i]);
    return out;
}

// For log lines only: an absent value and the text "null" look the same here.
std::string shown(const std::optional<std::string>& text) {
    return text ? logText(*text) : "null";
}

// An absent value leaves its key out of the body altogether instead of sending null, while an
// empty string counts as present and is sent.
void putIfPresent(object& body, const char* key, const std::optional<std::string>& value) {
    if (value) body[key] = *value;
}

}  // namespace

// operation_ copies quick_.where, so quick_ has to be declared before it in the class, because
// members are built in the order of declaration. Both links refer to the same client_ and health_,
// so an answer to a long operation also lets quick calls through again. The quick link keeps the
// default reply size and replaces only the deadline.
SightraDriver::SightraDriver(const std::string& address, int port, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds quickDeadline, bool healthLines)
    : client_(address, port, timeout),
      quick_{client_, health_, CameraLink::Kind::Quick, {REST::ExchangeBounds{}.maxReplyBytes, quickDeadline},
             address + ":" + std::to_string(port), healthLines},
      operation_{client_, health_, CameraLink::Kind::Operation, {}, quick_.where, healthLines} {}

std::pair<int, AddItemTemplateRes> SightraDriver::add_item_template(const AddItemTemplateReq& request) const {
    logger()->info("add_item_template() called with id: {};", logText(request.id));
    auto result =
        fetch<AddItemTemplateRes>(quick_, "add_item_template", CameraRequest::post(object{{"id", request.id}}));
    // Logged only on success, since on failure the model is an empty one.
    if (result.first == 0) logger()->info("add_item_template() completed; sid={};", logText(result.second.sid));
    return result;
}

std::pair<int, GetItemTemplateListRes> SightraDriver::get_item_template_list(
    const GetItemTemplateListReq& request) const {
    logger()->info("get_item_template_list() called with id: {};", logText(request.id));
    auto result = fetch<GetItemTemplateListRes>(quick_, "get_item_template_list",
                                                CameraRequest::post(object{{"id", request.id}}));
    // The list is logged in full, so the line grows with the number of templates returned.
    if (result.first == 0) {
        logger()->info("get_item_template_list() completed, max={}, data=[{}];", result.second.max,
                       joined(result.second.data));
    }
    return result;
}

int SightraDriver::delete_item_template(const DeleteItemTemplateReq& request) const {
    logger()->info("delete_item_template() called with id: {}, sid: {};", logText(request.id),
                   logText(request.sid));
    return command(quick_, "delete_item_template", {{"id", request.id}, {"sid", request.sid}});
}

// Logs the call but not the content of the reply; failures are logged by the exchange.
std::pair<int, GetItemListRes> SightraDriver::get_item_list() const {
    return fetchPlain<GetItemListRes>(quick_, "get_item_list", CameraRequest::get());
}

int SightraDriver::delete_item(const DeleteItemReq& request) const {
    logger()->info("delete_item() called with id: {};", logText(request.id));
    return command(quick_, "delete_item", {{"id", request.id}});
}

int SightraDriver::clear_all_template() const {
    return commandPlain(quick_, "clear_all_template");
}

// With no ids the body still carries "ids" as an empty array; only the log line differs. The
// result tells whether the camera took the command, and export_template_status() asks how it went
// on.
int SightraDriver::export_template(const ExportTemplateReq& request) const {
    if (request.ids.empty()) {
        logger()->info("export_template() called with no ids;");
    } else {
        logger()->info("export_template() called with ids: [{}];", joined(request.ids));
    }
    return command(operation_, "export_template", {{"ids", boost::json::array(request.ids.begin(), request.ids.end())}});
}

// Polled over operation_, so the question still goes out while quick calls fail at once, and its
// answer can end that state.
std::pair<int, ExportTemplateStatusRes> SightraDriver::export_template_status() const {
    auto result = fetchPlain<ExportTemplateStatusRes>(operation_, "export_template_status", CameraRequest::get());
    if (result.first == 0) {
        logger()->info("export_template_status() completed; msg={}, filename={}, status={};", logText(result.second.msg),
                       logText(result.second.filename), result.second.status);
    }
    return result;
}

// For a package already held in memory; the overload below reads it from disk while sending.
int SightraDriver::import_template(const ImportTemplateReq& request) const {
    return sendFile(operation_, "import_template", request.file);
}

int SightraDriver::import_template(const REST::FileRange& package) const {
    return sendFile(operation_, "import_template", package);
}

std::pair<int, ImportTemplateStatusRes> SightraDriver::import_template_status() const {
    return fetchOperationStatus<ImportTemplateStatusRes>(operation_, "import_template_status");
}

// Streams a file into `file` and returns the raw response beside the code. It goes past send()
// because the path is outside "/api/" and a good reply is no envelope. Bytes written before a
// failure stay in the stream, so the caller must discard them when the code is not 0.
std::pair<int, REST::RawResponse> SightraDriver::download_template(const std::string& fileName,
                                                                  std::ostream& file) const {
    logger()->info("download_template() called with file: {};", logText(fileName));
    const CameraExchange exchange(operation_, "download_template");
    try {
        // Throwing LocalFailure makes reach() settle the call without blaming the camera for a
        // full disk, then pass the exception on to the handler below, which returns kNetworkError.
        const REST::BodySink write = [&file](const char* data, std::size_t size) {
            if (!file.write(data, static_cast<std::streamsize>(size))) throw LocalFailure("the file cannot be written");
        };
        // The larger bounds for template files apply here, not those of the link.
        auto reached =
            exchange.reach([&] { return client_.getInto("/download/" + fileName, write, kTemplateFileBounds); });
        if (!reached) return {kNetworkError, REST::RawResponse{}};
        REST::RawResponse response = std::move(*reached);
        logger()->info("download_template() completed, response size: {};", response.bodyBytes);
        // The status is not lost in the code: a 404 gives kNetworkError together with a response
        // whose status is still 404. The line above is logged for such a reply too.
        const int code = response.status == 200 ? 0 : kNetworkError;
        return {code, std::move(response)};
    } catch (...) {
        exchange.logException(CameraExchange::currentExceptionText());
        return {kNetworkError, REST::RawResponse{}};
    }
}

// Shares its body with set_sync_master(); only the command name tells the camera which mode is
// meant.
int SightraDriver::set_sync_normal(const SetSyncNormalReq& request) const {
    return setSyncMode(quick_, "set_sync_normal", request.upload, request.download);
}

int SightraDriver::set_sync_master(const SetSyncMasterReq& request) const {
    return setSyncMode(quick_, "set_sync_master", request.upload, request.download);
}

int SightraDriver::set_sync_slave(const SetSyncSlaveReq& request) const {
    logger()->info("set_sync_slave() called with upload: {}, download: {}, masterIP: {}; mastersyncPort:{}",
                   request.upload, request.download, logText(request.masterIP), shown(request.mastersyncPort));
    // Built here instead of in setSyncMode() because this mode also needs masterIP and, if given,
    // mastersyncPort.
    object body{{"upload", request.upload}, {"download", request.download}, {"masterIP", request.masterIP}};
    putIfPresent(body, "mastersyncPort", request.mastersyncPort);
    return command(quick_, "set_sync_slave", std::move(body));
}

int SightraDriver::manual_sync() const {
    return commandPlain(quick_, "manual_sync");
}

std::pair<int, GetSyncStatusRes> SightraDriver::get_sync_status() const {
    auto result = fetchPlain<GetSyncStatusRes>(quick_, "get_sync_status", CameraRequest::get());
    if (result.first == 0) {
        logger()->info("get_sync_status() completed; count: {}, message: {}, synctime: {};", result.second.count,
                       logText(result.second.message), logText(result.second.synctime));
    }
    return result;
}

// Sent as a POST with a null body, where the other queries that go through fetchPlain() use GET.
std::pair<int, GetSyncLimitRes> SightraDriver::get_sync_limit() const {
    auto result = fetchPlain<GetSyncLimitRes>(quick_, "get_sync_limit", CameraRequest::post(nullptr));
    if (result.first == 0) logger()->info("get_sync_limit() completed; limit: {};", result.second.limit);
    return result;
}

// The limit is passed on as given; no range is checked on this side.
int SightraDriver::set_sync_limit(const SetSyncLimitReq& request) const {
    logger()->info("set_sync_limit() called with limit: {};", request.limit);
    return command(quick_, "set_sync_limit", {{"limit", request.limit}});
}

int SightraDriver::set_sold_out_limit(const SetSoldOutLimitReq& request) const {
    logger()->info("set_sold_out_limit() called with day: {};", request.day);
    return command(quick_, "set_sold_out_limit", {{"day", request.day}});
}

// The speed is text, not a number, and is sent as it came; only the logged copy goes through
// logText().
int SightraDriver::set_predict_speed(const SetPredictSpeedReq& request) const {
    logger()->info("set_predict_speed() called with speed: {};", logText(request.speed));
    return command(quick_, "set_predict_speed", {{"speed", request.speed}});
}

std::pair<int, GetResultRes> SightraDriver::get_result() const {
    return fetchPlain<GetResultRes>(quick_, "get_result", CameraRequest::get());
}

int SightraDriver::set_max_result(const SetMaxResultReq& request) const {
    logger()->info("set_max_result() called with num: {};", request.num);
    return command(quick_, "set_max_result", {{"num", request.num}});
}

// Of the whole RecognitionInfo only sid and id are sent.
int SightraDriver::result_feedback(const RecognitionInfo& request) const {
    logger()->info("result_feedback() called with sid: {},id: {};", logText(request.sid),
                   logText(request.id));
    return command(quick_, "result_feedback", {{"sid", request.sid}, {"id", request.id}});
}

// Seconds and microseconds travel as two separate members, unchecked and unconverted.
int SightraDriver::set_time(const SetTimeReq& request) const {
    logger()->info("set_time() called with sec: {}, usec: {};", request.sec, request.usec);
    return command(quick_, "set_time", {{"sec", request.sec}, {"usec", request.usec}});
}

std::pair<int, GetDeviceInfoRes> SightraDriver::get_device_info() const {
    return fetchPlain<GetDeviceInfoRes>(quick_, "get_device_info", CameraRequest::get());
}

int SightraDriver::set_extra_info(const SetExtraInfoReq& request) const {
    logger()->info("set_extra_info() called with store_name: {}, store_id: {}, store_dep: {};",
                   shown(request.store_name), shown(request.store_id), shown(request.store_dep));
    // Starts as an empty object, so with all three values absent the camera gets {} and not null.
    // A value left out is simply not mentioned to the camera.
    object body;
    putIfPresent(body, "store_name", request.store_name);
    putIfPresent(body, "store_id", request.store_id);
    putIfPresent(body, "store_dep", request.store_dep);
    return command(quick_, "set_extra_info", std::move(body));
}

std::pair<int, GetExtraInfoRes> SightraDriver::get_extra_info() const {
    return fetchPlain<GetExtraInfoRes>(quick_, "get_extra_info", CameraRequest::get());
}

int SightraDriver::set_calib(const SetCalibReq& request) const {
    logger()->info("set_calib() called with left: {}, top: {}, width: {}, height: {};", request.left, request.top,
                   request.width, request.height);
    return command(quick_, "set_calib",
                   {{"left", request.left}, {"top", request.top}, {"width", request.width},
                    {"height", request.height}});
}

std::pair<int, GetCalibRes> SightraDriver::get_calib() const {
    return fetchPlain<GetCalibRes>(quick_, "get_calib", CameraRequest::get());
}

int SightraDriver::reset_device() const {
    return commandPlain(quick_, "reset_device");
}

// If no reply arrives within the quick deadline, this returns kCameraLost and the camera counts as
// not answering until a later call is answered.
int SightraDriver::reboot() const {
    return commandPlain(quick_, "reboot");
}

// Uses operation_, since sending a package may well outlast the quick deadline.
int SightraDriver::offline_upgrade(const OfflineUpgradeReq& request) const {
    return sendFile(operation_, "offline_upgrade", request.file);
}

int SightraDriver::offline_upgrade(const REST::FileRange& package) const {
    return sendFile(operation_, "offline_upgrade", package);
}

// Shares its polling and log line with import_template_status(); the link keeps it going out
// whatever the health says.
std::pair<int, OfflineUpgradeStatusRes> SightraDriver::offline_upgrade_status() const {
    return fetchOperationStatus<OfflineUpgradeStatusRes>(operation_, "offline_upgrade_status");
}

int SightraDriver::enable_internet_once() const {
    return commandPlain(quick_, "enable_internet_once");
}

int SightraDriver::set_learnmode(const SetLearnmodeReq& request) const {
    logger()->info("set_learnmode() called with mode: {};", request.mode);
    return command(quick_, "set_learnmode", {{"mode", request.mode}});
}

std::pair<int, GetLearnmodeRes> SightraDriver::get_learnmode() const {
    return fetchPlain<GetLearnmodeRes>(quick_, "get_learnmode", CameraRequest::get());
}

std::pair<int, GetBoardInfoRes> SightraDriver::get_board_info() const {
    return fetchPlain<GetBoardInfoRes>(quick_, "get_board_info", CameraRequest::get());
}

// Fetches a picture as raw bytes. The reply is judged in order: a JSON content type means an error
// envelope, an image type is accepted with any status, and anything else needs a 2xx status. So
// image/jpeg with 500 yields the bytes, text/html with 404 yields 404 and no bytes, and a 200
// without a content type is taken as the picture.
std::pair<int, std::vector<char>> SightraDriver::get_image() const {
    logger()->info("get_image() called;");
    const CameraExchange exchange(quick_, "get_image");
    try {
        std::vector<char> bytes;
        const REST::BodySink keep = [&bytes](const char* data, std::size_t size) {
            bytes.insert(bytes.end(), data, data + size);
        };
        // Works on a copy, so the larger reply size applies to this call only, while the quick
        // deadline stays in force.
        REST::ExchangeBounds bounds = quick_.bounds;
        bounds.maxReplyBytes = kPictureMaxBytes;
        const auto reached =
            exchange.reach([&] { return client_.postJsonInto("/api/get_image", nullptr, keep, bounds); });
        // Empty both when the health refused the call and when the camera gave no answer; either
        // way no picture exists.
        if (!reached) return {CameraExchange::kCameraLost, {}};
        const REST::RawResponse& response = *reached;
        // The camera answers an error as a JSON envelope, whatever the status.
        const auto type = response.headers.find("Content-Type");
        // Searches within the value instead of comparing it, so "application/json; charset=utf-8"
        // matches too. The envelope's code is returned in place of the HTTP status.
        if (type != response.headers.end() && type->second.find("application/json") != std::string::npos) {
            const int code = CameraExchange::envelopeCode(std::string_view(bytes.data(), bytes.size()));
            logger()->error("get_image() failed: error code = {};", code);
            return {code, {}};
        }
        // An error page is no picture; a picture sent with an odd status still is one.
        const bool image = type != response.headers.end() && type->second.rfind("image/", 0) == 0;
        if (!image && (response.status < 200 || response.status > 299)) {
            logger()->error("get_image() network failed: code = {};", response.status);
            return {response.status, {}};
        }
        logger()->info("get_image() completed: {} bytes received;", bytes.size());
        return {0, std::move(bytes)};
    } catch (...) {
        // A picture above kPictureMaxBytes ends here as kCameraLost, although reach() has already
        // counted it as an answer; so does a JSON reply that is no envelope.
        exchange.logException(CameraExchange::currentExceptionText());
        return {CameraExchange::kCameraLost, {}};
    }
}

}  // namespace quorbal::Engine::Driver
