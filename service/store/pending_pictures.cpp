/*
 * Finishes or discards the pictures left under a pending name by an interrupted run. The folder is
 * scanned first, then the recognition queue decides for each file whether it is renamed or
 * removed.
 */
#include "pending_pictures.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "recognition_records.h"

namespace quorbal::Engine::Test {
namespace {

constexpr const char* kPendingSuffix = ".part";
constexpr const char* kPictureSuffix = ".jpg.part";

// The text must be longer than the suffix, so a file named just ".jpg.part" is passed over and the
// sid is never empty.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string pendingPicturePath(const std::string& picturePath) {
    return picturePath + kPendingSuffix;
}

PendingPictureRecovery recoverPendingPictures(Poco::Data::Session& session, const std::string& folder) {
    namespace fs = std::filesystem;
    PendingPictureRecovery recovery;
    std::error_code error;
    // Paths are collected first, because renaming or removing files during the iteration could
    // change what it returns. A missing folder gives an empty list.
    std::vector<fs::path> pending;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (endsWith(name, kPictureSuffix) && entry->is_regular_file(error)) pending.push_back(entry->path());
    }
    for (const auto& path : pending) {
        const std::string name = path.filename().string();
        // For "A7.jpg.part" the sid is "A7" and the target below becomes "A7.jpg".
        const std::string sid = name.substr(0, name.size() - std::string(kPictureSuffix).size());
        if (isRecognitionQueued(session, sid)) {
            fs::path target = path;
            target.replace_extension();  // drops ".part"
            fs::rename(path, target, error);
            if (!error) ++recovery.published;
        } else if (fs::remove(path, error)) {
            ++recovery.removed;
        }
    }
    return recovery;
}

}  // namespace quorbal::Engine::Test
