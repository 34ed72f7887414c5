#include "camera-sim/stop_signal.h"

#include <csignal>
#include <pthread.h>

namespace quorbal::CameraSim {
namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

// Blocked in every thread, so that only sigwait sees them.
void catchStopRequests() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int waitForStopRequest() {
    const sigset_t signals = stopSignals();
    int received = 0;
    sigwait(&signals, &received);
    return received;
}

}  // namespace quorbal::CameraSim
