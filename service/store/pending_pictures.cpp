/*
 * Brings a picture folder back in line with the database after a cut-off run.
 * recoverPendingPictures first lists the folder, then settles pictures in place and pending ones
 * by what the store says of the sid in their names, and syncs the folder once if anything changed.
 * File errors do not throw: a file that cannot be moved or removed stays and is not counted.
 */
#include "pending_pictures.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform.h"
#include "recognition_records.h"

namespace quorbal::Engine::Test {
namespace {

constexpr const char* kPendingSuffix = ".part";
constexpr const char* kPendingPictureSuffix = ".jpg.part";
constexpr const char* kPictureSuffix = ".jpg";
constexpr const char* kSendingSuffix = ".jpg.sending";  // the second name an upload sends

// The name must be longer than the suffix, so a file called just ".jpg" is passed over and sidOf
// never yields an empty sid.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string sidOf(const std::string& name, const std::string& suffix) {
    return name.substr(0, name.size() - suffix.size());
}

}  // namespace

std::string pendingPicturePath(const std::string& picturePath) {
    return picturePath + kPendingSuffix;
}

PendingPictureRecovery recoverPendingPictures(Poco::Data::Session& session, const std::string& folder) {
    namespace fs = std::filesystem;
    PendingPictureRecovery recovery;
    std::error_code error;
    std::vector<fs::path> pending;
    std::vector<fs::path> placed;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Kept apart from `error`, so that trouble with one file does not end the walk.
        std::error_code kind;
        if (!entry->is_regular_file(kind)) continue;
        if (endsWith(name, kSendingSuffix) && fs::remove(entry->path(), kind)) ++recovery.removed;
        else if (endsWith(name, kPendingPictureSuffix)) pending.push_back(entry->path());
        else if (endsWith(name, kPictureSuffix)) placed.push_back(entry->path());
    }
    for (const auto& path : placed) {
        const std::string sid = sidOf(path.filename().string(), kPictureSuffix);
        // Without a kept prediction the picture stays, queued or not.
        if (isPredictionKept(session, sid) && !isRecognitionQueued(session, sid) && fs::remove(path, error))
            ++recovery.removed;
    }
    for (const auto& path : pending) {
        fs::path target = path;
        target.replace_extension();  // drops ".part"
        const std::string sid = sidOf(path.filename().string(), kPendingPictureSuffix);
        // So a.jpg.part becomes a.jpg only if a is queued and a.jpg is absent; otherwise it is
        // removed.
        if (isRecognitionQueued(session, sid) && !fs::exists(target, error)) {
            fs::rename(path, target, error);
            if (!error) ++recovery.published;
        } else if (fs::remove(path, error)) {
            ++recovery.removed;
        }
    }
    if (recovery.published + recovery.removed > 0) Platform::syncFolder(folder);
    return recovery;
}

}  // namespace quorbal::Engine::Test
