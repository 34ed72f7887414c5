#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorbal::CameraSim {

// How one simulator instance behaves; filled from the command line or directly by tests.
struct SimOptions {
    int port = 8080;                 // 0 picks a free port
    int delayMs = 0;                 // wait before every reply
    int stepMs = 1000;               // time between status steps of export, import and upgrade
    bool lost = false;               // answer every command as a camera whose sensor is lost
    std::map<std::string, int> failures;  // command -> code it answers with (negative: camera code, positive: HTTP status)
    int seedItems = 5;               // items (with templates) the camera knows at start
    std::string serial = "SIM0000000001";
    bool logRequests = false;        // one line per request on standard output
};

struct ParsedOptions {
    SimOptions options;
    bool help = false;
    std::string error;  // non-empty when the command line is unusable
    std::string firmwareVersion;  // --make-firmware: write a firmware package to standard output
};

ParsedOptions parseSimOptions(const std::vector<std::string>& args);
std::string simUsage();

}  // namespace quorbal::CameraSim
