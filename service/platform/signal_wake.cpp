/*
 * Turns signals into events through a pipe: the handler writes the signal's number as one byte,
 * and the waiting loop polls the other end and maps the byte to an event. A quit request travels
 * the same way with a byte of its own. The write end sits in a process-wide atomic because a
 * signal handler has no object to reach it through, so the pipe must be stored before the handlers
 * go in.
 */
#include "signal_wake.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace quorbal::Platform {
namespace {

// Write end of the live wake-up pipe; the signal handler only writes one byte to it.
std::atomic<int> wake_write{-1};
// 'q' is 113, apart from SIGHUP (1), SIGINT (2) and SIGTERM (15), which share the pipe.
constexpr char kQuit = 'q';

void onSignal(int signal) {
    const int descriptor = wake_write.load();
    if (descriptor < 0) return;
    // The handler may run between a failed call and the reading of its errno, so write must not
    // leave its own behind.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] ssize_t ignored = write(descriptor, &byte, 1);
    errno = saved;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void restoreSignalHandlers() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

}  // namespace

SignalWake::SignalWake() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create the signal wake-up pipe");
    // With the pipe full, a write fails at once instead of blocking inside the handler.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    read_end_ = ends[0];
    wake_write.store(ends[1]);
    installSignalHandlers();
}

SignalWake::~SignalWake() {
    // Handlers come off before the descriptor closes, so a later signal cannot write to a reused
    // number.
    restoreSignalHandlers();
    const int descriptor = wake_write.exchange(-1);
    if (descriptor >= 0) close(descriptor);
    if (read_end_ >= 0) close(read_end_);
}

SignalWake::Event SignalWake::wait() {
    return wait(std::chrono::milliseconds(-1));
}

SignalWake::Event SignalWake::wait(std::chrono::milliseconds timeout) {
    const bool bounded = timeout.count() >= 0;
    // Fixed once, so interrupted polls do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + (bounded ? timeout : std::chrono::milliseconds(0));
    for (;;) {
        // Waiting in poll rather than in read: a thread sanitizer runs the handler of a signal that
        // arrives during poll, but not during a read.
        int waitMs = -1;
        if (bounded) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Event::Timeout;
            waitMs = static_cast<int>(left.count());
        }
        pollfd readable{read_end_, POLLIN, 0};
        const int ready = poll(&readable, 1, waitMs);
        // The interrupting handler has written its byte by now; the next round finds it.
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Event::Timeout;
        char byte = 0;
        const ssize_t count = read(read_end_, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return Event::Closed;
        if (byte == kQuit) return Event::Quit;
        if (byte == SIGINT || byte == SIGTERM) return Event::Stop;
        // Any other byte is dropped and the wait goes on.
        if (byte == SIGHUP) return Event::Restart;
    }
}

void SignalWake::quit() {
    const int descriptor = wake_write.load();
    if (descriptor >= 0) {
        [[maybe_unused]] ssize_t ignored = write(descriptor, &kQuit, 1);
    }
}

}  // namespace quorbal::Platform
