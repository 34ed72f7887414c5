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

// Removes the picture of the sid and syncs the folder, so that a power cut does not bring back a picture
// whose recognition is gone (nothing would ever remove it then). Called after the commit that forgets
// the recognition; a missing picture or an unsafe sid is no failure.
void removeSessionPicture(const std::string& folder, const std::string& sid);
// Moves the picture of the sid between two folders (the second made if missing) and syncs both.
void moveSessionPicture(const std::string& fromFolder, const std::string& toFolder, const std::string& sid);

}  // namespace quorbal::Engine
