#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorbal::Utils {

// Text that came from outside (requests, the camera, the services, task fields, settings), made
// safe for one log line: control characters are shown as \r, \n, \t or \xNN, so no value can
// end a line or forge the next one. Everything else, UTF-8 included, is kept.
std::string logText(std::string_view text);

// As logText, for a value that may be long (a request target): past `limit` bytes the text is cut and
// its whole length named, so that a line stays short whatever a client sends.
constexpr std::size_t kLoggedTextLimit = 256;
std::string logTextCut(std::string_view text, std::size_t limit = kLoggedTextLimit);

}  // namespace quorbal::Utils
