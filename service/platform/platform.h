#pragma once

#include <cstdint>
#include <string>

// The only place that talks to the operating system for folders, processes and temporary files.
namespace quorbal::Platform {

// Roaming application-data root of the user, with a trailing separator; empty when unknown.
std::string applicationDataRoot();
// Documents folder of the user, with a trailing separator; empty when unknown.
std::string documentsRoot();
// Full path of the running executable; empty when it cannot be read.
std::string executablePath();
// Console code pages have no counterpart here.
void setConsoleCodePages();
// Starts a new process of the running executable without arguments; false when it could not start.
bool spawnSelf();
// Creates a directory and its missing parents with the given mode; false on failure.
bool makeDirectories(const std::string& path, unsigned mode);
// Creates one directory level; failures (including an existing folder) are ignored.
void makeDirectory(const std::string& path);

// Creates an empty file readable only by the user, named prefix + random + suffix; empty on failure.
std::string createPrivateFile(const std::string& folder, const std::string& prefix,
                              const std::string& suffix);

// Has a listening socket hand over a connection only once its first bytes arrived, so that a server
// thread does not wake for a connection only to wait on it. False where the system cannot.
bool acceptOnlyWithData(std::intptr_t listeningSocket);

// True where a socket's send time-out also bounds a blocking connect, which then needs no readiness
// poll to keep to its time-out.
bool sendTimeoutBoundsConnect();

constexpr char kSeparator = '/';

}  // namespace quorbal::Platform
