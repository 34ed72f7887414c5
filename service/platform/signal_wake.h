#pragma once

#include <chrono>

namespace quorbal::Platform {

// Turns the process's stop and restart signals into events a loop can wait for, without doing any
// work inside a signal handler. One instance at a time owns the signals; the default handlers come
// back when it is destroyed.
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
    int read_end_ = -1;
};

}  // namespace quorbal::Platform
