// The recognitions the monitoring service refused for good: listed for the technician, sent again on demand.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include "config_store.h"
#include "local_reply.h"
#include "log_holder.h"
#include "log_text.h"
#include "rejected_recognitions.h"
#include "request_args.h"
#include "server.h"

namespace quorbal::Engine::Test {
namespace {

// The reply when requestedIds finds the body unusable; nothing has been moved at that point.
constexpr int kJsonParsingFailed = -6200;
// The reply when reading the folder or moving the rejections throws.
constexpr int kUnknownMistake = -6210;
// Passed to the query behind listRejected. The count in that reply comes from the summary, not
// from the length of the list.
constexpr std::int64_t kListed = 1000;

// The ids of {"ids":[...]}; empty for an empty body or one without "ids" (every rejection). Throws
// ArgumentError for anything else.
std::vector<std::int64_t> requestedIds(const std::string& body) {
    // A body of blanks and line breaks alone counts as empty and never reaches the parser, which
    // would reject it.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    Poco::JSON::Object::Ptr object;
    try {
        // Bad syntax fails in the parser, while valid JSON of another kind, such as [1], fails in
        // extract. Both end as the same ArgumentError.
        object = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        throw ArgumentError("body is not a JSON object");
    } catch (const std::bad_cast&) {
        throw ArgumentError("body is not a JSON object");
    }
    if (!object->has("ids")) return {};
    // {"ids":null} ends here as an error, since the key is present; it is not taken for a missing
    // list.
    if (!object->isArray("ids")) throw ArgumentError("ids is not an array");
    std::vector<std::int64_t> ids;
    for (const auto& id : *object->getArray("ids")) {
        // Tested before the conversion, because convert would accept the string "7" as 7. One bad
        // value fails the whole request.
        if (!id.isInteger()) throw ArgumentError("ids holds a value that is not an integer");
        ids.push_back(id.convert<Poco::Int64>());
    }
    // An empty list names nothing: it must not mean every rejection.
    if (ids.empty()) throw ArgumentError("ids is empty");
    return ids;
}

}  // namespace

// Parses the body before taking the store lock, moves the rejections under it, and builds the
// reply after releasing it.
void Server::retryRejected(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    std::vector<std::int64_t> ids;
    try {
        ids = requestedIds(request.body.text());
    } catch (const ArgumentError&) {
        sendCode(response, kJsonParsingFailed);
        return;
    }
    std::vector<std::int64_t> moved;
    try {
        // One lock covers both the configuration lookup and the work on the shared session.
        std::lock_guard<std::mutex> lock(store_mutex_);
        const auto folder = config_.find(kImagesFolderKey);
        // A missing folder setting, or one that is no string, becomes an empty path instead of an
        // error.
        const std::string images =
            folder != config_.end() && folder->second.isString() ? folder->second.toString() : std::string();
        // The qualifier is needed: inside this member the bare name would find the member itself,
        // not the free function.
        moved = Test::retryRejected(session_, images, ids);
    } catch (const std::exception& error) {
        LogHolder::instance().logger()->error("retry_rejected failed: {};", Utils::logText(error.what()));
        sendCode(response, kUnknownMistake);
        return;
    }
    LogHolder::instance().logger()->info("retry_rejected: {} rejected recognitions back at the queue's head;",
                                         moved.size());
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
    for (const std::int64_t id : moved) list->add(id);
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object();
    // Lists the ids the call reports as moved, not the ids the client asked for.
    data->set("requeued", list);
    sendData(response, 0, data);
}

// Reads through readers_ instead of the shared session, so the store lock is not taken here.
void Server::listRejected(Poco::Net::HTTPServerResponse& response) {
    std::vector<RejectedEntry> entries;
    RejectedSummary summary;
    // Summary and entries are fetched in one callback on one session and copied to locals, so the
    // JSON is built after the session is given back.
    readers_.read([&](Poco::Data::Session& session) {
        summary = selectRejectedSummary(session);
        entries = Test::listRejected(session, kListed);
    });
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
    for (const auto& entry : entries) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object();
        item->set("id", entry.id);
        item->set("sid", entry.sid);
        item->set("createdAt", entry.createdAt);
        item->set("productCode", entry.productCode);
        item->set("productName", entry.productName);
        item->set("status", entry.status);
        item->set("reason", entry.reason);
        item->set("replyBody", entry.replyBody);
        item->set("rejectedAt", entry.rejectedAt);
        list->add(item);
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object();
    data->set("count", summary.count);
    data->set("items", list);
    sendData(response, 0, data);
}

}  // namespace quorbal::Engine::Test
