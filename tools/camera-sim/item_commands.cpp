/*
 * Implements the commands on items, their templates and recognition results, and enters them in
 * the command table. Each handler works directly on the CameraState it is given, under the lock
 * its caller holds. Recognition and feedback are linked: get_result remembers the sid it hands
 * out, and result_feedback accepts only a remembered one. Errors thrown by JsonBody are not caught
 * here but pass to the caller.
 */
#include <algorithm>
#include <cmath>
#include <sstream>

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Array.h>

#include "camera_codes.h"
#include "camera_commands.h"
#include "json_body.h"
#include "sample_jpeg.h"

namespace quorbal::CameraSim {
namespace {

std::string base64(const std::string& bytes) {
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    // Length 0 turns off the line breaks the encoder would otherwise insert.
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    // Closing writes the last incomplete group with its padding, so it has to happen before the
    // text is taken.
    encoder.close();
    return text.str();
}

SimReply addItemTemplate(CameraState& state, const CommandRequest& request) {
    const std::string id = JsonBody(request.body).text("id");
    if (id.empty()) return envelopeReply(kParameterError);
    // This creates the item when the id is new. A new item has no sids and passes the limit test,
    // so a refusal never leaves an empty item behind.
    auto& sids = state.templates[id];
    if (static_cast<int>(sids.size()) >= kMaxTemplatesPerItem) return envelopeReply(kParameterError);
    sids.push_back(state.newId());
    Poco::JSON::Object data;
    data.set("sid", sids.back());
    data.set("image", base64(sampleJpeg()));
    return envelopeReply(kOk, data);
}

// An unknown id is not an error here; it gives an empty list.
SimReply getItemTemplateList(CameraState& state, const CommandRequest& request) {
    const std::string id = JsonBody(request.body).text("id");
    Poco::JSON::Array sids;
    const auto item = state.templates.find(id);
    if (item != state.templates.end()) {
        for (const auto& sid : item->second) sids.add(sid);
    }
    Poco::JSON::Object reply;
    reply.set("data", sids);
    reply.set("max", kMaxTemplatesPerItem);
    return flatReply(reply);
}

SimReply deleteItemTemplate(CameraState& state, const CommandRequest& request) {
    const JsonBody body(request.body);
    const std::string id = body.text("id");
    const std::string sid = body.text("sid");
    const auto item = state.templates.find(id);
    if (item == state.templates.end()) return envelopeReply(kParameterError);
    auto& sids = item->second;
    const auto found = std::find(sids.begin(), sids.end(), sid);
    if (found == sids.end()) return envelopeReply(kParameterError);
    sids.erase(found);
    // Removing the last template removes the item too, so that get_item_list does not show it with
    // a count of 0.
    if (sids.empty()) state.templates.erase(item);
    return envelopeReply(kOk);
}

SimReply getItemList(CameraState& state, const CommandRequest&) {
    Poco::JSON::Array items;
    for (const auto& [id, sids] : state.templates) {
        Poco::JSON::Object item;
        item.set("id", id);
        item.set("count", static_cast<int>(sids.size()));
        items.add(item);
    }
    return envelopeReply(kOk, items);
}

SimReply deleteItem(CameraState& state, const CommandRequest& request) {
    const std::string id = JsonBody(request.body).text("id");
    // erase() returns how many entries it removed, so deleting the same item a second time gives
    // kParameterError.
    return envelopeReply(state.templates.erase(id) != 0 ? kOk : kParameterError);
}

SimReply clearAllTemplate(CameraState& state, const CommandRequest&) {
    state.templates.clear();
    return envelopeReply(kOk);
}

// Candidates are known items in random order with falling scores, each strictly between 0 and 1.
SimReply getResult(CameraState& state, const CommandRequest&) {
    std::vector<std::string> ids;
    for (const auto& entry : state.templates) ids.push_back(entry.first);
    // Shuffling before the cut gives every item a chance to appear when there are more than
    // maxResult of them.
    std::shuffle(ids.begin(), ids.end(), state.random());
    ids.resize(std::min(ids.size(), static_cast<size_t>(state.settings.maxResult)));

    std::uniform_real_distribution<double> top(0.62, 0.97);
    std::uniform_real_distribution<double> fall(0.35, 0.8);
    double score = top(state.random());
    Poco::JSON::Array items;
    for (const auto& id : ids) {
        // Rounds to four decimals for the reply, while the unrounded score carries on to the next
        // item. A score of 0.00003 would round to 0, so it is raised to 0.0001. Starting at 0.9
        // with a factor of 0.5 each time, the scores are 0.9, 0.45 and 0.225.
        const double rounded = std::max(0.0001, std::round(score * 10000.0) / 10000.0);
        Poco::JSON::Object item;
        item.set("id", id);
        item.set("score", rounded);
        items.add(item);
        score *= fall(state.random());
    }
    // The result gets a sid even when there are no items, and feedback for it is then accepted.
    const std::string sid = state.newId();
    state.rememberResult(sid);
    Poco::JSON::Object data;
    data.set("items", items);
    data.set("sid", sid);
    return envelopeReply(kOk, data);
}

// In learn mode the chosen item gains a template from the recognised picture.
SimReply resultFeedback(CameraState& state, const CommandRequest& request) {
    const JsonBody body(request.body);
    const std::string sid = body.text("sid");
    const std::string id = body.text("id");
    if (id.empty() || !state.knowsResult(sid)) return envelopeReply(kParameterError);
    if (state.settings.learnMode != 0) {
        // Feedback may name an item the camera does not have yet, which is created here. An item
        // that already has the maximum number of templates stays as it is, and the reply is still
        // kOk.
        auto& sids = state.templates[id];
        if (static_cast<int>(sids.size()) < kMaxTemplatesPerItem) sids.push_back(state.newId());
    }
    return envelopeReply(kOk);
}

// Success is the bare picture rather than a JSON envelope.
SimReply getImage(CameraState&, const CommandRequest&) {
    return SimReply{200, "image/jpeg", sampleJpeg()};
}

}  // namespace

// The handlers are registered by plain assignment, so a name already in the table would be
// replaced.
void addItemCommands(CommandTable& table) {
    table["add_item_template"] = addItemTemplate;
    table["get_item_template_list"] = getItemTemplateList;
    table["delete_item_template"] = deleteItemTemplate;
    table["get_item_list"] = getItemList;
    table["delete_item"] = deleteItem;
    table["clear_all_template"] = clearAllTemplate;
    table["get_result"] = getResult;
    table["result_feedback"] = resultFeedback;
    table["get_image"] = getImage;
}

}  // namespace quorbal::CameraSim
