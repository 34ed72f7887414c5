#include "socket_wait.h"

#include <winsock2.h>

#include <thread>

namespace quorbal::Platform {

bool waitToRead(const std::vector<std::intptr_t>& sockets, std::chrono::milliseconds timeout,
                std::vector<unsigned char>& readable) {
    readable.assign(sockets.size(), 0);
    if (sockets.empty()) {
        // WSAPoll takes no empty set.
        std::this_thread::sleep_for(timeout);
        return true;
    }
    std::vector<WSAPOLLFD> polled(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        polled[i].fd = static_cast<SOCKET>(sockets[i]);
        polled[i].events = POLLRDNORM;
        polled[i].revents = 0;
    }
    const int count = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(timeout.count()));
    if (count == SOCKET_ERROR) return false;
    for (std::size_t i = 0; i < polled.size(); ++i)
        readable[i] = (polled[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
    return true;
}

}  // namespace quorbal::Platform
