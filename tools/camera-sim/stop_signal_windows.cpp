#include "camera-sim/stop_signal.h"

#include <windows.h>

#include <csignal>

namespace quorbal::CameraSim {
namespace {

HANDLE stop_event = nullptr;
volatile LONG stop_signal = 0;

// Runs on a thread of its own that the system starts for the console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    InterlockedExchange(&stop_signal, event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    SetEvent(stop_event);
    return TRUE;
}

}  // namespace

void catchStopRequests() {
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int waitForStopRequest() {
    WaitForSingleObject(stop_event, INFINITE);
    return int(stop_signal);
}

}  // namespace quorbal::CameraSim
