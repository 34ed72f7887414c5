#pragma once

#include <chrono>

namespace quorbal::Platform {

// Turns the process's stop and restart signals into events a loop can wait for. The signals are held
// (see holdStopSignals) and read from a descriptor, so no handler runs and no thread is interrupted:
// one that arrives before the loop waits is read when it does. One instance at a time; the signals
// stay held after it is destroyed. POSIX only: on Windows the tray's window receives the stop.
class SignalWake {
public:
    enum class Event { Stop, Restart, Quit, Closed, Timeout };

    // Throws std::runtime_error when the wake-up channel cannot be made.
    SignalWake();
    ~SignalWake();
    SignalWake(const SignalWake&) = delete;
    SignalWake& operator=(const SignalWake&) = delete;

    // Blocks until a signal arrives (SIGINT/SIGTERM: Stop, SIGHUP: Restart) or `quit` is called.
    Event wait();
    // The same, but gives up with Timeout once `timeout` has passed.
    Event wait(std::chrono::milliseconds timeout);
    // Wakes `wait` with Quit; any thread.
    void quit();

private:
    int signal_fd_ = -1;
    int quit_read_ = -1;
    int quit_write_ = -1;
};

}  // namespace quorbal::Platform
