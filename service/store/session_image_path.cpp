#include "session_image_path.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "platform.h"

namespace quorbal::Engine {

namespace {

// Device names that Windows opens instead of a file, whatever extension follows.
bool isReservedDeviceName(const std::string& sid) {
    std::string base = sid.substr(0, sid.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::toupper(c); });
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL"};
    if (std::find(std::begin(kNames), std::end(kNames), base) != std::end(kNames)) return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

bool isSafeSessionFileName(const std::string& sid) {
    if (sid.empty() || sid == "." || sid == "..") return false;
    // Separators of either system; ':' names a drive or a stream on Windows; the rest Windows refuses.
    if (sid.find_first_of(std::string("/\\\0:<>\"|?*", 10)) != std::string::npos) return false;
    if (std::any_of(sid.begin(), sid.end(), [](unsigned char c) { return c < 0x20; })) return false;
    // Windows drops trailing dots and spaces, so the name would not be the one checked.
    if (sid.back() == '.' || sid.back() == ' ') return false;
    return !isReservedDeviceName(sid);
}

std::optional<std::string> sessionImagePath(const std::string& folder, const std::string& sid) {
    if (!isSafeSessionFileName(sid)) return std::nullopt;
    return (std::filesystem::path(folder) / (sid + ".jpg")).string();
}

void removeSessionPicture(const std::string& folder, const std::string& sid) {
    const auto path = sessionImagePath(folder, sid);
    std::error_code ignored;
    if (path && std::filesystem::remove(*path, ignored)) Platform::syncFolder(folder);
}

void moveSessionPicture(const std::string& fromFolder, const std::string& toFolder, const std::string& sid) {
    const auto from = sessionImagePath(fromFolder, sid);
    const auto to = sessionImagePath(toFolder, sid);
    if (!from || !to) return;
    std::error_code error;
    if (!std::filesystem::exists(*from, error)) return;
    Platform::makeDirectories(toFolder, 0700);
    std::filesystem::rename(*from, *to, error);
    if (error) return;
    Platform::syncFolder(toFolder);
    Platform::syncFolder(fromFolder);
}

}  // namespace quorbal::Engine
