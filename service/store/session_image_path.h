#pragma once

#include <optional>
#include <string>

namespace quorbal::Engine {

// A recognition session id can name a file only when it is not empty, "." or "..", and holds no
// '/', '\\' or NUL; other ids must never reach the file system.
bool isSafeSessionFileName(const std::string& sid);

// "<folder>/<sid>.jpg", or nothing when the sid is not a safe file name.
std::optional<std::string> sessionImagePath(const std::string& folder, const std::string& sid);

}  // namespace quorbal::Engine
