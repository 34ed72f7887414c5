/*
 * Answers the commands that change or report the simulated camera's settings, clock, sync state
 * and identity. addSettingCommands files the handlers in a CommandTable under their command names;
 * a handler gets the shared CameraState and the request, takes what it needs from the JSON body
 * and returns an envelope reply. The setters finish reading and checking their input before the
 * first write, so a request answered with kParameterError leaves the state as it was. The getters
 * build their data from the same CameraState that the setters write.
 */
#include <Poco/Net/IPAddress.h>

#include "camera_codes.h"
#include "camera_commands.h"
#include "json_body.h"

namespace quorbal::CameraSim {
namespace {

// Accepts 1 to 5 decimal digits with a value from 1 to 65535. The length and digit tests must come
// before std::stoi, which throws on text without a number or on a value too large for int; five
// digits reach 99999 at most. Leading zeros pass, so "0080" counts as port 80, while "0" and
// "65536" are refused.
bool isPort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// The family test is needed because tryParse takes IPv6 text as well: "::1" parses but is refused
// here.
bool isIPv4(const std::string& text) {
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(text, address) && address.family() == Poco::Net::IPAddress::IPv4;
}

// Shared by the three set_sync_ commands, which differ only in the mode they pass. The master's
// address is read and checked for "slave" alone; in the other modes both strings stay empty, so
// leaving slave mode also erases the stored master.
SimReply setSync(CameraState& state, const CommandRequest& request, const std::string& mode) {
    const JsonBody body(request.body);
    const bool upload = body.flag("upload");
    const bool download = body.flag("download");
    std::string masterIP;
    std::string masterPort;
    if (mode == "slave") {
        masterIP = body.text("masterIP");
        masterPort = body.optionalText("mastersyncPort").value_or("");
        // The address is required, the port is optional: a missing one has become "" above and
        // skips the port check, but a port that is given must be valid.
        if (!isIPv4(masterIP) || (!masterPort.empty() && !isPort(masterPort))) return envelopeReply(kParameterError);
    }
    auto& settings = state.settings;
    settings.syncMode = mode;
    settings.upload = upload;
    settings.download = download;
    settings.masterIP = masterIP;
    settings.mastersyncPort = masterPort;
    return envelopeReply(kOk);
}

// A synchronisation between cameras is only pretended: nothing leaves this machine.
SimReply manualSync(CameraState& state, const CommandRequest&) {
    // In mode "normal" there is no partner to sync with, so the command is refused and the last
    // sync's count, message and time stay in place.
    if (state.settings.syncMode == "normal") return envelopeReply(kParameterError);
    // These three fields are what getSyncStatus reports; the count is the number of templates at
    // this moment and does not follow later changes.
    state.syncCount = state.templateCount();
    state.syncMessage = "sync completed";
    state.syncTime = state.cameraTime("%Y-%m-%d %H:%M:%S");
    return envelopeReply(kOk);
}

SimReply getSyncStatus(CameraState& state, const CommandRequest&) {
    Poco::JSON::Object data;
    data.set("count", state.syncCount);
    data.set("message", state.syncMessage);
    data.set("synctime", state.syncTime);
    return envelopeReply(kOk, data);
}

SimReply getSyncLimit(CameraState& state, const CommandRequest&) {
    Poco::JSON::Object data;
    data.set("limit", state.settings.syncLimit);
    return envelopeReply(kOk, data);
}

// Commands that set one integer setting within a range.
CommandHandler setInteger(const std::string& member, int min, int max, int CameraSettings::*setting) {
    // The lambda captures the name, the bounds and the member pointer by value because it stays in
    // the command table long after setInteger has returned.
    return [member, min, max, setting](CameraState& state, const CommandRequest& request) {
        const int value = JsonBody(request.body).integer(member);
        // Both bounds are allowed values: with 1 and 20, as for set_max_result, 1 and 20 are
        // stored while 0 and 21 are refused.
        if (value < min || value > max) return envelopeReply(kParameterError);
        state.settings.*setting = value;
        return envelopeReply(kOk);
    };
}

SimReply setPredictSpeed(CameraState& state, const CommandRequest& request) {
    const std::string speed = JsonBody(request.body).text("speed");
    // The speed is kept as text and only its length is checked: 1 to 32 bytes, with no test that
    // it is a number.
    if (speed.empty() || speed.size() > 32) return envelopeReply(kParameterError);
    state.settings.predictSpeed = speed;
    return envelopeReply(kOk);
}

SimReply setTime(CameraState& state, const CommandRequest& request) {
    const JsonBody body(request.body);
    const int sec = body.integer("sec");
    const int usec = body.integer("usec");
    // usec is the part below one second, so it ends at 999999; a full million has to arrive as one
    // more sec.
    if (sec < 0 || usec < 0 || usec > 999999) return envelopeReply(kParameterError);
    state.setClock(sec, usec);
    return envelopeReply(kOk);
}

// Gathers identity, versions and settings in one reply. Some values are derived on each call, so
// they need no upkeep when the state changes.
SimReply getDeviceInfo(CameraState& state, const CommandRequest&) {
    const auto& settings = state.settings;
    Poco::JSON::Object data;
    data.set("app", state.app);
    data.set("engine", state.engine);
    data.set("firmware", state.firmware);
    // Counts the entries of the template store, whereas manualSync takes its number from
    // templateCount().
    data.set("item_count", static_cast<int>(state.templates.size()));
    data.set("learnMode", settings.learnMode);
    data.set("masterIP", settings.masterIP);
    data.set("masterSN", std::string());  // the master is never contacted
    data.set("soldOutLimit", settings.soldOutLimit);
    data.set("max_result_num", settings.maxResult);
    data.set("predict_speed", settings.predictSpeed);
    data.set("sn", state.serial);
    // Derived from syncMode so that the two members cannot disagree: "normal" gives "off",
    // "master" and "slave" give "on".
    data.set("sync", std::string(settings.syncMode == "normal" ? "off" : "on"));
    data.set("sync_mode", settings.syncMode);
    data.set("upload", settings.upload);
    data.set("download", settings.download);
    data.set("sync_limit", settings.syncLimit);
    data.set("board", state.board);
    data.set("mastersyncPort", settings.mastersyncPort);
    return envelopeReply(kOk, data);
}

// A partial update: a member missing from the body keeps its stored value, so sending store_id
// alone leaves store_name and store_dep untouched.
SimReply setExtraInfo(CameraState& state, const CommandRequest& request) {
    const JsonBody body(request.body);
    const auto name = body.optionalText("store_name");
    const auto id = body.optionalText("store_id");
    const auto dep = body.optionalText("store_dep");
    if (name) state.settings.storeName = name;
    if (id) state.settings.storeId = id;
    if (dep) state.settings.storeDep = dep;
    return envelopeReply(kOk);
}

SimReply getExtraInfo(CameraState& state, const CommandRequest&) {
    Poco::JSON::Object data;
    // A value that was never set is left out of the reply instead of being sent as an empty string
    // or null.
    if (state.settings.storeName) data.set("store_name", *state.settings.storeName);
    if (state.settings.storeId) data.set("store_id", *state.settings.storeId);
    if (state.settings.storeDep) data.set("store_dep", *state.settings.storeDep);
    return envelopeReply(kOk, data);
}

SimReply setCalib(CameraState& state, const CommandRequest& request) {
    const JsonBody body(request.body);
    const int left = body.integer("left");
    const int top = body.integer("top");
    const int width = body.integer("width");
    const int height = body.integer("height");
    // The rectangle must have an area and lie wholly inside the frame. Comparing width with
    // kFrameWidth - left, instead of left + width with kFrameWidth, avoids an int overflow for
    // huge inputs; it relies on the earlier test that left is not negative. With left 10, the
    // widest accepted width is kFrameWidth - 10. Height follows the same rule.
    if (left < 0 || top < 0 || width <= 0 || height <= 0 || width > kFrameWidth - left ||
        height > kFrameHeight - top) {
        return envelopeReply(kParameterError);
    }
    auto& settings = state.settings;
    settings.calibLeft = left;
    settings.calibTop = top;
    settings.calibWidth = width;
    settings.calibHeight = height;
    return envelopeReply(kOk);
}

SimReply getCalib(CameraState& state, const CommandRequest&) {
    Poco::JSON::Object data;
    data.set("left", state.settings.calibLeft);
    data.set("top", state.settings.calibTop);
    data.set("width", state.settings.calibWidth);
    data.set("height", state.settings.calibHeight);
    return envelopeReply(kOk, data);
}

// Only raises the flag in the state; repeating the command changes nothing further.
SimReply enableInternetOnce(CameraState& state, const CommandRequest&) {
    state.internetOnce = true;
    return envelopeReply(kOk);
}

SimReply getLearnmode(CameraState& state, const CommandRequest&) {
    Poco::JSON::Object data;
    data.set("mode", state.settings.learnMode);
    return envelopeReply(kOk, data);
}

SimReply getBoardInfo(CameraState& state, const CommandRequest&) {
    Poco::JSON::Object data;
    data.set("board", state.board);
    data.set("clientID", state.clientID);
    data.set("engine", state.engine);
    data.set("firmware", state.firmware);
    data.set("sn", state.serial);
    data.set("syncMode", state.settings.syncMode);
    return envelopeReply(kOk, data);
}

}  // namespace

// Assigning through operator[] replaces a handler already filed under the same name, so the order
// of registration matters if two groups share a command.
void addSettingCommands(CommandTable& table) {
    table["set_sync_normal"] = [](CameraState& s, const CommandRequest& r) { return setSync(s, r, "normal"); };
    table["set_sync_master"] = [](CameraState& s, const CommandRequest& r) { return setSync(s, r, "master"); };
    table["set_sync_slave"] = [](CameraState& s, const CommandRequest& r) { return setSync(s, r, "slave"); };
    table["manual_sync"] = manualSync;
    table["get_sync_status"] = getSyncStatus;
    table["get_sync_limit"] = getSyncLimit;
    // The member name in the body differs per command ("limit", "day", "num", "mode"); the bounds
    // given here are the only range check setInteger makes.
    table["set_sync_limit"] = setInteger("limit", 0, 100000, &CameraSettings::syncLimit);
    table["set_sold_out_limit"] = setInteger("day", 0, 365, &CameraSettings::soldOutLimit);
    table["set_predict_speed"] = setPredictSpeed;
    table["set_max_result"] = setInteger("num", 1, 20, &CameraSettings::maxResult);
    table["set_time"] = setTime;
    table["get_device_info"] = getDeviceInfo;
    table["set_extra_info"] = setExtraInfo;
    table["get_extra_info"] = getExtraInfo;
    table["set_calib"] = setCalib;
    table["get_calib"] = getCalib;
    table["enable_internet_once"] = enableInternetOnce;
    table["set_learnmode"] = setInteger("mode", 0, 1, &CameraSettings::learnMode);
    table["get_learnmode"] = getLearnmode;
    table["get_board_info"] = getBoardInfo;
}

}  // namespace quorbal::CameraSim
