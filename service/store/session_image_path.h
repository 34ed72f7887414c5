#pragma once

#include <optional>
#include <string>

namespace quorbal::Engine {

// A recognition session id can name a file only when it stays a plain file name inside the folder on
// every system: not empty, "." or "..", no separator, NUL or other control character, none of
// ':' '<' '>' '"' '|' '?' '*', no trailing dot or space, and no Windows device name (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, with or without an extension). Other ids must never reach the file system.
bool isSafeSessionFileName(const std::string& sid);

// "<folder>/<sid>.jpg", or nothing when the sid is not a safe file name.
std::optional<std::string> sessionImagePath(const std::string& folder, const std::string& sid);

}  // namespace quorbal::Engine
