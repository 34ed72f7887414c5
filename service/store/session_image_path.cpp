#include "session_image_path.h"

#include <filesystem>

namespace quorbal::Engine {

bool isSafeSessionFileName(const std::string& sid) {
    if (sid.empty() || sid == "." || sid == "..") return false;
    return sid.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::optional<std::string> sessionImagePath(const std::string& folder, const std::string& sid) {
    if (!isSafeSessionFileName(sid)) return std::nullopt;
    return (std::filesystem::path(folder) / (sid + ".jpg")).string();
}

}  // namespace quorbal::Engine
