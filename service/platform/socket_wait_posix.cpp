#include "socket_wait.h"

#include <poll.h>

namespace quorbal::Platform {

bool waitToRead(const std::vector<std::intptr_t>& sockets, std::chrono::milliseconds timeout,
                std::vector<unsigned char>& readable) {
    readable.assign(sockets.size(), 0);
    std::vector<pollfd> polled(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) polled[i] = pollfd{static_cast<int>(sockets[i]), POLLIN, 0};
    const int count = poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
    if (count < 0) return false;
    for (std::size_t i = 0; i < polled.size(); ++i)
        readable[i] = (polled[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
    return true;
}

}  // namespace quorbal::Platform
