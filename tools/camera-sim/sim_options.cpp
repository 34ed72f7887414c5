/*
 * Turns the command line into a ParsedOptions and supplies the help text. parseSimOptions walks
 * the arguments once, letting parseInt check numbers and parseFailure check the --fail rules, and
 * stops at the first problem. Nothing is printed or exited here: the outcome is in the help, error
 * and firmwareVersion members, and the options are usable only while error is empty.
 */
#include "sim_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "command_catalogue.h"

namespace quorbal::CameraSim {
namespace {

// Reads a whole decimal integer within min and max, both included; out is written only on success,
// so a default survives a bad value.
bool parseInt(const std::string& text, long min, long max, int& out) {
    // strtol would turn empty text into 0 and stop at its end, which the check below would take
    // for a valid number.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old value has to be
    // reset first.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The test on *end refuses trailing text such as "80x". The range test comes before the cast
    // to int, so the cast cannot cut the value.
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = static_cast<int>(value);
    return true;
}

// COMMAND:CODE; downloads only fail with an HTTP status, since a camera code would read as file content.
std::string parseFailure(const std::string& text, SimOptions& options) {
    // Splits at the last colon: "get_image:-6103" gives the command "get_image" and the code
    // -6103.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return "--fail expects COMMAND:CODE, got '" + text + "'";
    const std::string command = text.substr(0, colon);
    int code = 0;
    if (!parseInt(text.substr(colon + 1), INT_MIN, INT_MAX, code) || code == 0) {
        return "--fail needs a non-zero integer code, got '" + text + "'";
    }
    if (command != kDownloadFault && findCommand(command) == nullptr) {
        return "--fail names an unknown command: '" + command + "'";
    }
    // Negative codes go out in the envelope and may have any value, but positive ones become the
    // HTTP status: 503 is accepted, 42 is not.
    if (code > 0 && (code < 100 || code > 599)) return "--fail: a positive code must be an HTTP status (100-599)";
    if (command == kDownloadFault && code < 0) return "--fail download: needs an HTTP status (100-599)";
    // Naming a command twice keeps the last code. Nothing is stored until all checks have passed.
    options.failures[command] = code;
    return {};
}

}  // namespace

ParsedOptions parseSimOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    SimOptions& options = parsed.options;
    options.logRequests = true;  // on the command line requests are shown unless --quiet
    // The loop ends as soon as error is set, so the first mistake is the one reported. --help does
    // not end it, so help and error can both be set.
    for (size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        // Both helpers advance i past the value they consume. arg stays bound to the option's own
        // element, so the message still names the option after i has moved.
        auto intValue = [&](long min, long max, int& out) {
            if (!hasValue || !parseInt(args[++i], min, max, out)) {
                parsed.error = arg + " expects an integer from " + std::to_string(min) + " to " + std::to_string(max);
            }
        };
        auto textValue = [&](std::string& out) {
            if (!hasValue || args[i + 1].empty()) {
                parsed.error = arg + " expects a value";
            } else {
                out = args[++i];
            }
        };
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--port") {
            intValue(0, 65535, options.port);
        } else if (arg == "--delay-ms") {
            intValue(0, 600000, options.delayMs);
        } else if (arg == "--step-ms") {
            intValue(0, 600000, options.stepMs);
        } else if (arg == "--items") {
            intValue(0, 1000, options.seedItems);
        } else if (arg == "--lost") {
            options.lost = true;
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else if (arg == "--sn") {
            textValue(options.serial);
        } else if (arg == "--fail") {
            std::string value;
            textValue(value);
            // A missing value has already set an error; parsing the empty string then would
            // replace it with a less fitting message. parseFailure returns an empty string on
            // success, which keeps the loop going.
            if (parsed.error.empty()) parsed.error = parseFailure(value, options);
        } else if (arg == "--make-firmware") {
            textValue(parsed.firmwareVersion);
        } else {
            parsed.error = "unknown option '" + arg + "'";
        }
    }
    return parsed;
}

std::string simUsage() {
    // The defaults named in this text are typed by hand; they must be changed together with the
    // initialisers in SimOptions and the ranges in parseSimOptions.
    return R"(Usage: sightra-camera-sim [options]

A stand-in recognition camera: serves the camera's HTTP/JSON API on 127.0.0.1 only.

Options:
  --port N            listen on 127.0.0.1:N (default 8080; 0 picks a free port)
  --sn TEXT           serial number the camera reports (default SIM0000000001)
  --items N           items with templates the camera knows at start (default 5, ids 1001...)
  --step-ms N         time between status steps of export, import and upgrade (default 1000)
  --delay-ms N        wait N milliseconds before every reply (default 0)
  --fail COMMAND:CODE the command always answers CODE; repeatable. A negative CODE is a camera
                      code in the reply envelope (HTTP 200); a positive one (100-599) is an HTTP
                      status. COMMAND "download" makes /download/<file> fail (HTTP status only).
  --lost              answer as a camera whose sensor is lost: every /api/ command replies
                      HTTP 200 {"code":-6103,"msg":"Camera lost","data":null} (get_image included,
                      as application/json) and /download/<file> replies HTTP 503
  --quiet             do not print one line per request
  --make-firmware V   write a firmware package of version V for this board to standard output, exit
  --help              print this text

Packages: template exports are "SIGHTRA-EVO/1" files, firmware packages "SIGHTRA-FW/1" files (a
header line with a CRC-32 of the payload, then the payload). Stop with SIGINT or SIGTERM.
)";
}

}  // namespace quorbal::CameraSim
