#pragma once

namespace quorbal::CameraSim {

// Makes the stop request (Ctrl-C, SIGTERM, closing the console) wait for `waitForStopRequest`;
// call before any thread starts.
void catchStopRequests();
// Blocks until a stop request arrives; returns the signal number it maps to.
int waitForStopRequest();

}  // namespace quorbal::CameraSim
