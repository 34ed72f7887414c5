#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace quorbal::Platform {

// Waits until one of the sockets can be read (bytes, its end or an error are there) or the time is
// up, and marks in `readable` (sized like `sockets`) each that can. False when the wait failed or
// was cut short, with none marked. Poco's poll set is no help here: on Windows it also waits for a
// socket to be writable and, none being asked to be, sits out the whole time-out before it reports
// a readable one.
bool waitToRead(const std::vector<std::intptr_t>& sockets, std::chrono::milliseconds timeout,
                std::vector<unsigned char>& readable);

}  // namespace quorbal::Platform
