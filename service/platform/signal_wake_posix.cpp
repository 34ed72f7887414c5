#include "signal_wake.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform.h"

namespace quorbal::Platform {
namespace {

constexpr char kQuit = 'q';

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    return signals;
}

}  // namespace

void holdStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

SignalWake::SignalWake() {
    // Held here too for a caller that did not hold them first; threads it already started do not hold
    // them, and a signal the system gives one of those is not seen here.
    holdStopSignals();
    const sigset_t signals = stopSignals();
    signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    int ends[2];
    if (signal_fd_ < 0 || pipe2(ends, O_CLOEXEC) != 0) {
        if (signal_fd_ >= 0) close(signal_fd_);
        throw std::runtime_error("Cannot create the signal wake-up channel");
    }
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    quit_read_ = ends[0];
    quit_write_ = ends[1];
}

// The signals stay held: one that arrives while the process ends must not end it before its shutdown.
SignalWake::~SignalWake() {
    for (int descriptor : {signal_fd_, quit_read_, quit_write_})
        if (descriptor >= 0) close(descriptor);
}

SignalWake::Event SignalWake::wait() {
    return wait(std::chrono::milliseconds(-1));
}

SignalWake::Event SignalWake::wait(std::chrono::milliseconds timeout) {
    const bool bounded = timeout.count() >= 0;
    const auto deadline = std::chrono::steady_clock::now() + (bounded ? timeout : std::chrono::milliseconds(0));
    for (;;) {
        int waitMs = -1;
        if (bounded) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Event::Timeout;
            waitMs = static_cast<int>(left.count());
        }
        pollfd ready[2] = {{signal_fd_, POLLIN, 0}, {quit_read_, POLLIN, 0}};
        const int count = poll(ready, 2, waitMs);
        if (count < 0 && errno == EINTR) continue;
        if (count == 0) return Event::Timeout;
        if (count < 0) return Event::Closed;
        if (ready[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGHUP) return Event::Restart;
                return Event::Stop;
            }
            continue;  // taken by another reader, or interrupted
        }
        char byte = 0;
        const ssize_t read_count = read(quit_read_, &byte, 1);
        if (read_count < 0 && errno == EINTR) continue;
        if (read_count <= 0) return Event::Closed;
        return Event::Quit;
    }
}

void SignalWake::quit() {
    [[maybe_unused]] ssize_t ignored = write(quit_write_, &kQuit, 1);
}

}  // namespace quorbal::Platform
