#pragma once

#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

// The only place that talks to the operating system for folders, processes and temporary files.
namespace quorbal::Platform {

// Roaming application-data root of the user, with a trailing separator; empty when unknown.
std::string applicationDataRoot();
// Documents folder of the user, with a trailing separator; empty when unknown.
std::string documentsRoot();
// Full path of the running executable; empty when it cannot be read.
std::string executablePath();
// Sets the console's input and output code pages where the platform has them.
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

// Adds the system's trusted certificate authorities to a TLS context where OpenSSL's default paths
// do not reach them (the Windows certificate store); nothing to add elsewhere.
void trustSystemAuthorities(ssl_ctx_st* context);

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

}  // namespace quorbal::Platform
