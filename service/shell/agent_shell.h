#pragma once

namespace quorbal {

// Runs the agent on the main thread until Exit; returns the process exit code.
int main_function();

// Builds the one server and starts its thread; failures are logged, never thrown.
void createServer();
// Stops and destroys the server; safe when there is none.
void stopServer();

}  // namespace quorbal
