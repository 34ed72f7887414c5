#pragma once

#include <string>
#include <string_view>

namespace quorbal::Utils {

// Text that came from outside (requests, the camera, the services, task fields, settings), made
// safe for one log line: control characters are shown as \r, \n, \t or \xNN, so no value can
// end a line or forge the next one. Everything else, UTF-8 included, is kept.
std::string logText(std::string_view text);

}  // namespace quorbal::Utils
