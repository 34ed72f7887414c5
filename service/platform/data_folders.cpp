#include "data_folders.h"

#include <filesystem>
#include <system_error>

#include "platform.h"

namespace quorbal {
namespace {

const std::string kProductFolder =
    std::string("QUORBAL") + Platform::kSeparator + "SightraAgent" + Platform::kSeparator;

// An unknown root stays empty instead of turning into a relative product path.
std::string productFolderIn(const std::string& root) {
    return root.empty() ? std::string() : root + kProductFolder;
}

}  // namespace

std::string getAppDataFolder() {
    return productFolderIn(Platform::applicationDataRoot());
}

std::string getDatabasePath() {
    return getAppDataFolder() + "service.db";
}

std::string getLogsFolder() {
    return getAppDataFolder() + "logs";
}

std::string getDocumentsFolder() {
    return productFolderIn(Platform::documentsRoot());
}

std::string getImagesFolder() {
    const std::string folder = getDocumentsFolder() + "images";
    // Pictures of the station's sales are the user's alone; a folder that already exists is left as it is.
    Platform::makeDirectories(folder, 0700);
    return folder;
}

// Cuts after the last separator, so the separator is kept; an unknown executable path gives an
// empty result.
std::string getProgramFolder() {
    const std::string executable = Platform::executablePath();
    const size_t cut = executable.rfind(Platform::kSeparator);
    return cut == std::string::npos ? std::string() : executable.substr(0, cut + 1);
}

std::string getTemporaryFolder() {
    const std::string folder = getAppDataFolder() + "tmp" + Platform::kSeparator;
    Platform::makeDirectories(folder, 0700);
    return folder;
}

std::size_t emptyTemporaryFolder() {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code error;
    // A link is removed itself, never followed.
    for (fs::directory_iterator entry(getTemporaryFolder(), error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        if (fs::remove_all(entry->path(), ignored) > 0) ++removed;
    }
    // An export holds credentials: a power cut must not bring it back.
    if (removed > 0) Platform::syncFolder(getTemporaryFolder());
    return removed;
}

std::string createTemporaryFile(const std::string& prefix, const std::string& suffix) {
    return Platform::createPrivateFile(getTemporaryFolder(), prefix, suffix);
}

}  // namespace quorbal
