#include "recognition_recorder.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <stdexcept>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <spdlog/spdlog.h>

#include "camera_commands.h"
#include "camera_error.h"
#include "command_replies.h"
#include "database_salvage.h"
#include "driver.h"
#include "group_commit.h"

#include "log_holder.h"
#include "pending_pictures.h"
#include "platform.h"
#include "log_text.h"
#include "prediction_statistics.h"
#include "recognition_records.h"
#include "request_args.h"
#include "session_image_path.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::JSON::Object;
using Utils::Models::RecognitionCandidate;
using Utils::Models::RecognitionInfo;

constexpr int kJsonParsingFailed = static_cast<int>(Utils::Errors::CameraError::JsonParsingFailed);
constexpr int kFailedToWriteFile = static_cast<int>(Utils::Errors::CameraError::FailedToWriteFile);

void readText(const RequestArgs& args, const std::string& key, std::string& field) {
    if (auto value = args.optionalText(key)) field = std::move(*value);
}

// The monitoring service takes product codes as 64-bit integers: anything else would reach it as 0.
bool isProductCode(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && last == end;
}

std::string readProductCode(const RequestArgs& args, const std::string& key) {
    std::string code = args.text(key);
    if (!isProductCode(code)) throw ArgumentError(key + " is not an integer product code");
    return code;
}

RecognitionCandidate readCandidate(const Poco::Dynamic::Var& element) {
    if (element.type() != typeid(Object::Ptr)) throw ArgumentError("top_recognition element is not an object");
    const Object::Ptr object = element.extract<Object::Ptr>();
    const RequestArgs args(*object);
    RecognitionCandidate candidate;
    if (args.has("product_code")) candidate.product_code = readProductCode(args, "product_code");
    readText(args, "product_name", candidate.product_name);
    readText(args, "product_category", candidate.product_category);
    if (auto rate = args.optionalNumber("product_rate")) candidate.product_rate = *rate;
    return candidate;
}

// Fills what the caller left out from the prediction handed out under the same sid.
void completeFromPrediction(Poco::Data::Session& session, RecognitionInfo& info) {
    // Zero and empty stand for left out, so a response time given as 0 is replaced too. With all
    // three filled the lookup is skipped.
    if (!info.top_recognition.empty() && info.response_time_ms != 0 && !info.position_relevance.empty()) return;
    const auto prediction = selectPredictionBySid(session, info.sid);
    if (info.response_time_ms == 0) info.response_time_ms = prediction.response_time_ms;
    if (info.top_recognition.empty()) {
        // Taken before the next line writes the field, as the loop must still be able to replace
        // that placeholder.
        const bool relevanceGiven = !info.position_relevance.empty();
        if (!relevanceGiven && !prediction.tops.empty()) info.position_relevance = "top_not_in_top5";
        // With tops A, B, C and id B the field starts as top_not_in_top5 and becomes top2; an id
        // of D keeps the placeholder. A relevance from the caller is left alone.
        for (size_t i = 0; i < prediction.tops.size(); ++i) {
            RecognitionCandidate candidate;
            candidate.product_code = prediction.tops[i];
            info.top_recognition.push_back(candidate);
            if (!relevanceGiven && info.id == prediction.tops[i]) info.position_relevance = "top" + std::to_string(i + 1);
        }
    }
    // Still empty when the caller sent candidates but no relevance, or when the prediction has no
    // tops.
    if (info.position_relevance.empty()) info.position_relevance = "top_unknown";
}

std::string predictionKind(const std::string& methodOfSelection) {
    if (methodOfSelection == "recognition") return "with_prediction";
    if (methodOfSelection == "without_recognition") return "without_prediction";
    return "unknown";
}

// Runs inside the group commit's transaction. `pictureBytes`: the size of the picture put in place for it.
void recordFeedback(Poco::Data::Session& session, RecognitionInfo& info, std::optional<std::int64_t> pictureBytes) {
    completeFromPrediction(session, info);
    const std::int64_t rid =
        insertRecognition(session, info.sid, info.method_of_selection, info.position_relevance, info.id,
                          info.product_category, info.product_name, info.product_weight, info.response_time_ms,
                          pictureBytes);
    if (rid < 0) throw std::runtime_error("The recognition queue returned no row id");
    std::int64_t top = 1;
    for (const auto& candidate : info.top_recognition) {
        insertRecognitionValue(session, candidate.product_code, candidate.product_category, candidate.product_name,
                               candidate.product_rate, rid, top++);
    }
    deletePredictionsBySid(session, info.sid);
    countRecognition(session, info.id, info.position_relevance, predictionKind(info.method_of_selection));
}

void logPictureFailure(const std::string& text) {
    LogHolder::instance().logger()->warn("Failed to save image: {}", Utils::logText(text));
}

// The picture could not be made durable: the recording must not go on as if it were.
class PictureNotDurable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlacedPicture {
    std::string path;
    std::int64_t bytes = 0;
    bool replaced = false;  // an earlier recording of the sid had put its picture there
};

// Writes and syncs the picture under its pending name, renames it into place and syncs the folder, so
// that the recognition's commit can refer to it. Throws PictureNotDurable when a sync failed.
PlacedPicture placePicture(const std::string& sid, const std::vector<char>& bytes, const ConfigMap& config) {
    auto logger = LogHolder::instance().logger();
    const auto setting = config.find(kImagesFolderKey);
    if (setting == config.end() || !setting->second.isString()) {
        logger->warn("Image path config missing or not a string");
        throw std::runtime_error("Invalid image path config");
    }
    const std::string folder = setting->second.extract<std::string>();
    // A sid from outside names the picture file: it must stay one plain name inside the folder.
    const auto target = sessionImagePath(folder, sid);
    if (!target) throw std::runtime_error("The sid is not usable as a file name");
    // Made once: walking the whole chain for every picture costs a call per folder on the way.
    std::error_code folderCheck;
    if (!std::filesystem::is_directory(folder, folderCheck) && !Platform::makeDirectories(folder, 0700))
        throw std::runtime_error("Cannot create the picture folder " + folder);
    logger->info("Opened save dir: {};", Utils::logText(folder));
    PlacedPicture placed{*target, static_cast<std::int64_t>(bytes.size())};
    const std::string& path = placed.path;
    const std::string pending = pendingPicturePath(path);
    logger->info("Saving file... ({})", Utils::logText(path));
    // The rename below would replace a link rather than write through it; refuse it all the same.
    std::error_code linkCheck;
    const auto status = std::filesystem::symlink_status(path, linkCheck);
    if (std::filesystem::is_symlink(status))
        throw std::runtime_error("Failed to open file for writing: " + path + ": a symbolic link stands in its place");
    placed.replaced = std::filesystem::exists(status);
    std::string failure;
    const Platform::DurableWrite written = Platform::writeDurably(pending, bytes.data(), bytes.size(), failure);
    std::error_code renamed;
    if (written == Platform::DurableWrite::Done) std::filesystem::rename(pending, path, renamed);
    if (written != Platform::DurableWrite::Done || renamed) {
        std::error_code ignored;
        std::filesystem::remove(pending, ignored);
        const std::string what = renamed ? "Failed to rename " + pending + ": " + renamed.message()
                                         : "Failed to write file: " + pending + ": " + failure;
        // A picture that could not be written is only missing; one the disk failed to sync is not known
        // to be anywhere, and the recording must not pass for safe.
        if (written == Platform::DurableWrite::NotSynced) throw PictureNotDurable(what);
        throw std::runtime_error(what);
    }
    if (!Platform::syncFolder(folder)) {
        std::error_code ignored;
        if (!placed.replaced) std::filesystem::remove(path, ignored);
        throw PictureNotDurable("Failed to sync the folder " + folder);
    }
    return placed;
}

// The camera's current picture, in place; nothing when the camera has none or it cannot be named or
// written there (only logged). A failed sync escapes as PictureNotDurable.
std::optional<PlacedPicture> fetchPicture(const Driver::SightraDriver& driver, const std::string& sid,
                                          const ConfigMap& config) {
    const auto [code, bytes] = driver.get_image();
    if (code != 0) return std::nullopt;
    try {
        return placePicture(sid, bytes, config);
    } catch (const PictureNotDurable&) {
        throw;
    } catch (const Poco::Exception& error) {
        logPictureFailure(error.displayText());
    } catch (const std::exception& error) {
        logPictureFailure(error.what());
    }
    return std::nullopt;
}

// Pictures are placed outside the store lock, so two feedbacks for one sid must not share the pending
// file: while one places its picture and commits, the other waits here.
class SidStaging {
public:
    explicit SidStaging(std::string sid) : sid_(std::move(sid)) {
        std::unique_lock<std::mutex> lock(busy().mutex);
        // The test and the insert happen under one lock, so two waiters woken together cannot both
        // take the sid. A thread that already holds a sid must not ask for it again, as it would
        // wait forever.
        busy().changed.wait(lock, [this] { return busy().sids.count(sid_) == 0; });
        busy().sids.insert(sid_);
    }
    ~SidStaging() {
        std::lock_guard<std::mutex> lock(busy().mutex);
        busy().sids.erase(sid_);
        // Waiters share one condition variable but may wait for different sids; waking just one
        // could pick a thread whose sid is still busy.
        busy().changed.notify_all();
    }
    // A copy would release the sid twice, the first time while it is still in use.
    SidStaging(const SidStaging&) = delete;
    SidStaging& operator=(const SidStaging&) = delete;

private:
    struct Busy {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> sids;
    };
    static Busy& busy() {
        static Busy instance;
        return instance;
    }

    const std::string sid_;
};

}  // namespace

RecognitionInfo readFeedback(const Object& body) {
    const RequestArgs args(body);
    RecognitionInfo info;
    info.sid = args.text("sid");
    info.id = readProductCode(args, "id");
    readText(args, "product_name", info.product_name);
    if (auto elapsed = args.optionalInteger64("response_time_ms"))
        info.response_time_ms = static_cast<std::int32_t>(*elapsed);
    readText(args, "method_of_selection", info.method_of_selection);
    readText(args, "position_relevance", info.position_relevance);
    readText(args, "product_category", info.product_category);
    if (auto weight = args.optionalNumber("product_weight")) info.product_weight = *weight;
    // Anything but an array counts as absent.
    if (const Poco::JSON::Array::Ptr tops = body.getArray("top_recognition")) {
        for (const auto& element : *tops) info.top_recognition.push_back(readCandidate(element));
    }
    return info;
}

Object::Ptr handleGetResult(const std::shared_ptr<Driver::SightraDriver>& driver, GroupCommit& writes) {
    const auto start = std::chrono::steady_clock::now();
    const auto [code, result] = requireDriver(driver).get_result();
    if (code != 0) return codeReply(code);
    Object::Ptr reply = dataReply(0, CommandReplies::toJson(result));
    std::vector<std::string> ids;
    for (const auto& item : result.items) ids.push_back(item.id);
    const std::string& sid = result.sid;

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The till needs the candidates more than the agent needs its note of them: a prediction that cannot
    // be stored (a full or read-only disk) only costs the feedback its ranking.
    try {
        writes.run([&](Poco::Data::Session& session) {
            deleteOldPredictions(session);
            insertPrediction(session, sid, elapsed, ids);
        });
    } catch (const std::exception& error) {
        if (writes.health().predictionLost())
            LogHolder::instance().logger()->error(
                "Prediction of sid {} not recorded, the candidates are answered all the same: {} ({} so far; "
                "logged at most once a minute);",
                Utils::logText(sid), Utils::logText(failureText(error)), writes.health().lostPredictions());
    }
    return reply;
}

Object::Ptr handleResultFeedback(const Object& body, const std::shared_ptr<Driver::SightraDriver>& driver,
                                 GroupCommit& writes, ConfigMap config) {
    RecognitionInfo info;
    try {
        info = readFeedback(body);
    } catch (const ArgumentError&) {
        return codeReply(kJsonParsingFailed);
    }
    const Driver::SightraDriver& device = requireDriver(driver);
    const int code = device.result_feedback(info);
    if (code != 0) return codeReply(code);

    // The picture belongs to this recording: it is on the disk under its name, synced, before the
    // recognition commits, so that no monitoring pass and no power cut finds the one without the other.
    // Fetching and writing it (the camera call and three syncs) happen before the store lock, so other
    // roads are not held up by them.
    const SidStaging staging(info.sid);
    std::optional<PlacedPicture> picture;
    try {
        picture = fetchPicture(device, info.sid, config);
    } catch (const PictureNotDurable& error) {
        logPictureFailure(error.what());
        return codeReply(kFailedToWriteFile);
    }
    try {
        // The size goes in with the row, so that the storage pass has no picture of the road to read.
        const std::optional<std::int64_t> pictureBytes =
            picture ? std::optional<std::int64_t>(picture->bytes) : std::nullopt;
        writes.run(
            [&info, pictureBytes](Poco::Data::Session& session) { recordFeedback(session, info, pictureBytes); });
    } catch (...) {
        std::error_code ignored;
        if (picture && !picture->replaced) std::filesystem::remove(picture->path, ignored);
        throw;
    }
    if (picture)
        LogHolder::instance().logger()->info("Saved image for sid {} to {}", Utils::logText(info.sid),
                                             Utils::logText(picture->path));
    return codeReply(0);
}

}  // namespace quorbal::Engine::Test
