#pragma once

namespace quorbal {

// Without arguments runs the agent on the main thread until Exit. With the installer's arguments:
// --exit-running asks the running agent of the session to exit through its tray, as its Exit item
// does, and waits for it; --write-seeds key=value... sets values in the station's seed file.
// Returns the process exit code.
int main_function(int argc = 1, char** argv = nullptr);

// Builds the one server and starts its thread; failures are logged, never thrown.
void createServer();
// Stops and destroys the server; safe when there is none.
void stopServer();

}  // namespace quorbal
