#pragma once

#include <cstddef>
#include <string>

// The folders in which the agent keeps its database, images, logs and temporary files.
// Each helper builds its path anew on every call.
namespace quorbal {

std::string getAppDataFolder();    // ends with a separator; empty when the user's folder is unknown
std::string getDatabasePath();
std::string getLogsFolder();       // no trailing separator
std::string getDocumentsFolder();  // ends with a separator; empty when unknown
std::string getImagesFolder();     // tries to create it (mode 0700) on every call
std::string getProgramFolder();    // the executable's folder with a trailing separator
// Private temporary folder (mode 0700), created on demand; ends with a separator.
std::string getTemporaryFolder();
// Removes everything in the private temporary folder (what a crash left: an export may hold
// credentials); the number of entries removed.
std::size_t emptyTemporaryFolder();
// A new empty file (mode 0600) in the private temporary folder; empty on failure.
std::string createTemporaryFile(const std::string& prefix, const std::string& suffix);

}  // namespace quorbal
