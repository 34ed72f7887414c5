// The recognition step of a monitoring pass: queued recognitions to the service, oldest first.
#include <filesystem>
#include <optional>

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "delivery_memory.h"
#include "log_holder.h"
#include "log_text.h"
#include "monitoring_driver.h"
#include "monitoring_text.h"
#include "recognition_records.h"
#include "rejected_recognitions.h"
#include "s3_client_provider.h"
#include "store_access.h"
#include "session_image_path.h"
#include "storage_limits.h"

namespace quorbal::Engine::Sync {
namespace {

using Utils::Models::RecognitionQueueEntry;
using Utils::Models::RecognitionValueRow;

// Builds the body of one recognition post from the queue row and its values, without touching the
// store. An empty image_url goes out as it is, which is how a recognition without an uploaded
// picture travels.
boost::json::object recognitionPayload(const RecognitionQueueEntry& record,
                                       const std::vector<RecognitionValueRow>& values) {
    boost::json::array tops;
    for (const auto& value : values) {
        tops.push_back(boost::json::object{{"product_code", value.product_code},
                                           {"product_name", value.product_name},
                                           {"product_category", value.product_category},
                                           {"product_rate", value.product_rate}});
    }
    boost::json::object payload;
    payload["recognition_session"] = record.sid;
    payload["response_time_ms"] = record.response_time_ms;
    payload["method_of_selection"] = record.method_of_selection;
    payload["position_relevance"] = record.position_relevance;
    payload["product_code"] = record.product_code;
    payload["product_category"] = record.product_category;
    payload["product_name"] = record.product_name;
    payload["product_weight"] = record.product_weight;
    // A recognition without value rows yields an empty array here, so the key is present in each
    // payload.
    payload["top_recognition"] = std::move(tops);
    payload["recognition_image_url"] = record.image_url;
    return payload;
}

// One queue statement under the store lock, which is never held across a request.
template <typename Statement>
auto underStoreLock(Test::StoreAccess& store, Statement statement) {
    // The guard outlives the return expression, so the result is complete before the lock is
    // released, and the plain auto return type hands it out by value. The mutex is not recursive:
    // a statement must not call underStoreLock itself.
    std::lock_guard<std::mutex> storeLock(store.storeMutex());
    return statement(store.session());
}

// Only logs. Queue failures do not go through noteError, so a pass in which just the local queue
// failed is not marked failed for health().
void logQueueFailure(const std::exception& error) {
    LogHolder::instance().logger()->error("loop(): recognition queue exception: {};", errorText(error));
}

// The row is gone: false when the queue could not be told.
bool deleteRow(Test::StoreAccess& store, DeliveryMemory& memory, std::int64_t id) {
    try {
        underStoreLock(store, [id](Poco::Data::Session& session) { Test::deleteRecognition(session, id); });
    } catch (const std::exception& error) {
        logQueueFailure(error);
        return false;
    }
    // Reached only when the delete did not throw. Until then the memory keeps its entries for the
    // id, so that a later pass can try the delete again.
    memory.forget(id);
    LogHolder::instance().logger()->info("loop(): deleted recognition from queue with id: {};", id);
    return true;
}

// A URL the queue could not store is kept in memory; storing it is tried again with every use.
bool storeImageUrl(Test::StoreAccess& store, DeliveryMemory& memory, const RecognitionQueueEntry& record) {
    try {
        underStoreLock(store, [&](Poco::Data::Session& session) {
            Test::updateRecognitionImageUrl(session, record.image_url, record.id);
        });
    } catch (const std::exception& error) {
        // With the URL remembered, sendOldestRecognition takes it from memory next time instead of
        // uploading the picture once more.
        memory.rememberImageUrl(record.id, record.image_url);
        logQueueFailure(error);
        return false;
    }
    memory.forgetImageUrl(record.id);
    return true;
}

// The local picture of a recognition whose URL is stored, or that is delivered, has served; it goes
// only after the commit that says so.
void removeLocalPicture(const std::string& folder, const std::string& sid) {
    removeSessionPicture(folder, sid);
}

}  // namespace

void MonitoringDriver::enforceStorageLimits() {
    if (store_ == nullptr) return;
    Test::StoreAccess& store = *store_;
    try {
        // The store mutex is handed over unlocked, so it must not be held when this method is
        // called.
        const Test::StorageDrops drops = Test::enforceStorageLimits(
            store.session(), store.storeMutex(), settings_.prediction_data_folder, delivery_.limits);
        store.storageCounters().add(drops);
        if (!drops.any()) return;
        LogHolder::instance().logger()->warn(
            "Storage limits reached: dropped {} oldest pictures ({} bytes) and {} oldest queued recognitions;",
            drops.pictures, drops.picture_bytes, drops.recognitions);
    } catch (const std::exception& error) {
        // A failure ends here and is not passed to noteError, so the pass goes on to the service
        // even when the cleanup did not work.
        LogHolder::instance().logger()->error("enforceStorageLimits() exception: {};", errorText(error));
    }
}

bool MonitoringDriver::sendRecognitions() {
    // True lets the pass go on to the task step, which needs no store. This check also covers
    // sendOldestRecognition, which dereferences store_ without testing it.
    if (store_ == nullptr) return true;
    Test::StoreAccess& store = *store_;
    // A recognition the service accepted never goes out again: its row must be gone before any post.
    for (const std::int64_t id : delivery_memory_->delivered())
        if (!deleteRow(store, *delivery_memory_, id)) return true;

    const std::int64_t perPass = std::max<std::int64_t>(1, delivery_.recognitions_per_pass);
    // A refused recognition does not take a delivery's place, but a pass posts at most twice its count.
    std::int64_t sent = 0;
    std::int64_t setAside = 0;
    // With perPass 3 the loop ends after 3 deliveries, or after 6 handled records, for example 2
    // sent and 4 set aside. A long run of refused records therefore cannot hold up the task step
    // without end.
    while (sent < perPass && sent + setAside < 2 * perPass) {
        switch (sendOldestRecognition()) {
            case Delivery::NotSent:
                // The service failed or refused the token, so neither the next record nor the task
                // step is tried in this pass.
                return false;
            case Delivery::Sent:
                ++sent;
                break;
            case Delivery::Rejected:
                ++setAside;
                break;
            case Delivery::Nothing:
                // Either the queue is empty or the oldest record cannot move now. Another turn
                // would select the same record again, so the step ends, but tasks are still
                // fetched.
                return true;
        }
    }
    return true;
}

// Takes one record through its picture, its values, the post and the removal from the queue. The
// store lock is taken anew for each statement, so uploads and posts run without it. Requires a
// non-null store_.
MonitoringDriver::Delivery MonitoringDriver::sendOldestRecognition() {
    auto logger = LogHolder::instance().logger();
    Test::StoreAccess& store = *store_;
    DeliveryMemory& memory = *delivery_memory_;

    // A failed queue statement ends the recognition step only; the task step still runs.
    std::optional<RecognitionQueueEntry> record;
    try {
        record = underStoreLock(store,
                                [](Poco::Data::Session& session) { return Test::selectOldestRecognition(session); });
        if (!record) return Delivery::Nothing;
    } catch (const std::exception& error) {
        logQueueFailure(error);
        return Delivery::Nothing;
    }

    // A record whose URL is already stored skips this block, so its picture is not uploaded twice.
    if (settings_.image_sending && record->image_url.empty()) {
        if (const auto remembered = memory.imageUrl(record->id)) {
            record->image_url = *remembered;
            // If storing fails again the post still goes out, because the record in hand already
            // carries the URL; only the local picture is kept.
            if (storeImageUrl(store, memory, *record))
                removeLocalPicture(settings_.prediction_data_folder, record->sid);
        } else if (!uploadImage(*record)) {
            // Sent without its picture it would lose it; the record keeps its place until the storage is back.
            return Delivery::Nothing;
        }
    }

    std::vector<RecognitionValueRow> values;
    try {
        const std::int64_t id = record->id;
        values = underStoreLock(
            store, [id](Poco::Data::Session& session) { return Test::selectRecognitionValues(session, id); });
    } catch (const std::exception& error) {
        logQueueFailure(error);
        return Delivery::Nothing;
    }

    REST::RawResponse reply;
    try {
        const boost::json::value payload = recognitionPayload(*record, values);
        logger->info("Recognition payload JSON: {}", boost::json::serialize(payload));
        reply = postRecognition(payload);
    } catch (const std::exception& error) {
        std::lock_guard<std::mutex> taskLock(task_mutex_);
        logger->error("Recognition POST failed: {};", errorText(error));
        noteError("Recognition POST failed: " + errorText(error));
        return Delivery::NotSent;
    }
    switch (classifyStatus(reply.status)) {
        case ReplyKind::Success:
            break;
        case ReplyKind::Refused:
            // A refusal of the recognition itself moves the record out of the queue so that it
            // cannot block the ones behind it. A refusal of the token says nothing about the
            // record, so it falls through and the record stays queued.
            if (!isTokenRefusal(reply.status)) return setAside(*record, reply) ? Delivery::Rejected : Delivery::Nothing;
            [[fallthrough]];
        case ReplyKind::Transient:
            logger->error("Recognition POST failed: {};", Utils::logText(reply.reason));
            noteError("Recognition POST failed: " + std::to_string(reply.status) + " " + reply.reason);
            return Delivery::NotSent;
    }

    // Counted before the delete, because a row that cannot be deleted now is removed by a later
    // pass through deleteRow, which does not count.
    memory.countDelivered();
    if (!deleteRow(store, memory, record->id)) {
        // The service has the recognition but the row is still queued. The mark makes
        // sendRecognitions delete the row before it posts anything else; without it the same
        // recognition would go out twice.
        memory.markDelivered(record->id);
        return Delivery::Nothing;
    }
    removeLocalPicture(settings_.prediction_data_folder, record->sid);
    return Delivery::Sent;
}

// Posts at most twice. If the new login fails or the second post is refused for its token too, the
// caller gets a token refusal and keeps the record. An exception from the login reaches the
// caller's handler around the post, with the same outcome.
REST::RawResponse MonitoringDriver::postRecognition(const boost::json::value& payload) {
    const auto post = [&] {
        const REST::RawResponse reply = paced(
            false, [&](const REST::RestClient& client) { return client.postJson(devicePath({"/recognition"}), payload); });
        LogHolder::instance().logger()->info("loop(): sended recognition;");
        return reply;
    };
    REST::RawResponse reply = post();
    if (!isTokenRefusal(reply.status)) return reply;
    // The token was refused, not the recognition: log in again and send it once more.
    LogHolder::instance().logger()->warn("Recognition POST refused the token ({}), logging in again;", reply.status);
    token_held_ = false;
    // The login may itself have brought a request to pause, so the hold is checked again before
    // the second post.
    if (refreshTokenIfNeeded() && token_held_ && !held()) reply = post();
    return reply;
}

bool MonitoringDriver::setAside(const RecognitionQueueEntry& record, const REST::RawResponse& reply) {
    Test::StoreAccess& store = *store_;
    const Test::Refusal refusal{reply.status, reply.reason, reply.body};
    try {
        underStoreLock(store, [&](Poco::Data::Session& session) {
            return Test::rejectRecognition(session, settings_.prediction_data_folder, record.id, refusal,
                                           delivery_.rejected_max_count);
        });
    } catch (const std::exception& error) {
        logQueueFailure(error);
        // The caller turns this into Delivery::Nothing, which ends the step instead of selecting
        // the same record again at once.
        return false;
    }
    delivery_memory_->forget(record.id);
    delivery_memory_->countRejected();
    LogHolder::instance().logger()->error(
        "Recognition refused by the service for good: id={}, sid={}, status={} {}; set aside with the rejected "
        "recognitions;",
        record.id, Utils::logText(record.sid), reply.status, Utils::logText(reply.reason));
    return true;
}

// True means the recognition may be posted, not that a picture was uploaded: a missing picture, a
// vanished provider or a failed upload lets it go out with an empty URL. False is kept for a
// storage that asked for a pause.
bool MonitoringDriver::uploadImage(RecognitionQueueEntry& record) {
    auto logger = LogHolder::instance().logger();
    const std::optional<std::string> safePath = sessionImagePath(settings_.prediction_data_folder, record.sid);
    // The joined path is only a text for the warning: without a safe path the method returns
    // before any file is touched.
    const std::string localPath =
        safePath ? *safePath
                 : (std::filesystem::path(settings_.prediction_data_folder) / (record.sid + ".jpg")).string();
    std::error_code error;
    if (!safePath || !std::filesystem::exists(*safePath, error) || error) {
        logger->warn("Local image not found: {};", Utils::logText(localPath));
        return true;
    }
    // The shared pointer keeps the provider alive for the whole upload, even if its owner lets go
    // meanwhile.
    const auto storage = s3_client_provider_.lock();
    if (!storage) {
        logger->warn("Dependency object for send S3 destroyed;");
        return true;
    }
    // Checked after the picture is known to exist, so a record without one is not held back by a
    // pausing storage.
    if (pace_->hold("storage")) return false;
    // Device D7 and session abc give QuorbalMonitoring/RecognitionModules/D7/Images/abc.jpg. The
    // key depends on nothing else, so a repeated upload goes to the same name.
    const std::string key =
        "QuorbalMonitoring/RecognitionModules/" + settings_.device_id + "/Images/" + record.sid + ".jpg";
    // The upload removes the file it sends. It sends a second name of the picture, which itself stays
    // until its URL is stored: a crash in between costs a second upload instead of the picture.
    const std::string sending = localPath + ".sending";
    // A leftover from an interrupted upload would make create_hard_link fail, as it does not
    // replace an existing file.
    std::filesystem::remove(sending, error);
    std::filesystem::create_hard_link(localPath, sending, error);
    // Covers file systems without hard links. A successful copy clears error, so the upload below
    // falls back to the picture itself only when link and copy both failed.
    if (error) std::filesystem::copy_file(localPath, sending, std::filesystem::copy_options::overwrite_existing, error);
    std::string url;
    S3Error failure;
    if (!storage->uploadFile(error ? localPath : sending, key, url, &failure)) {
        std::filesystem::remove(sending, error);
        if (failure.httpStatus == 503) {
            // Records the pause under the storage's own name, which the check before the upload
            // reads in later passes. An empty retryAfter is passed as no value rather than as an
            // empty text.
            pace_->noteReply("storage", failure.httpStatus,
                             failure.retryAfter.empty() ? std::nullopt : std::optional<std::string>(failure.retryAfter));
            logger->warn("The file storage asks to slow down ({}); the recognition waits with its picture;",
                         Utils::logText(failure.name));
            return false;
        }
        logger->warn("Failed to load to S3 (after {} attempts), path: {};", S3ClientProvider::kUploadAttempts,
                     Utils::logText(localPath));
        return true;
    }
    // Set before the queue is told, so the payload built after this call carries the URL even when
    // storing it fails.
    record.image_url = url;
    logger->info("Uploaded image через S3ClientProvider, URL: {};", Utils::logText(url));
    // A URL that cannot be stored now is kept in memory; the picture stays for a restart meanwhile.
    if (storeImageUrl(*store_, *delivery_memory_, record))
        removeLocalPicture(settings_.prediction_data_folder, record.sid);
    return true;
}

}  // namespace quorbal::Engine::Sync
