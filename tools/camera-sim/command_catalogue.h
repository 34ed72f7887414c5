#pragma once

#include <string>
#include <vector>

namespace quorbal::CameraSim {

// One command of the camera's HTTP API, served at "/api/" + name.
struct CommandSpec {
    std::string name;
    std::string method;  // "GET" or "POST"
};

const std::vector<CommandSpec>& commandCatalogue();
const CommandSpec* findCommand(const std::string& name);  // nullptr when the camera has no such command

// Name under which faults of the file download ("/download/<file>") are configured.
inline const std::string kDownloadFault = "download";

}  // namespace quorbal::CameraSim
