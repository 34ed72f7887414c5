#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "camera_operation.h"
#include "sim_options.h"
#include "sim_packages.h"

namespace quorbal::CameraSim {

constexpr int kMaxTemplatesPerItem = 10;
constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;

// Settings that reset_device brings back to their factory values.
struct CameraSettings {
    int maxResult = 5;
    int soldOutLimit = 7;
    std::string predictSpeed = "normal";
    int learnMode = 0;
    int calibLeft = 0;
    int calibTop = 0;
    int calibWidth = kFrameWidth;
    int calibHeight = kFrameHeight;
    std::string syncMode = "normal";
    bool upload = false;
    bool download = false;
    std::string masterIP;
    std::string mastersyncPort;
    int syncLimit = 1000;
    std::optional<std::string> storeName;
    std::optional<std::string> storeId;
    std::optional<std::string> storeDep;
};

// Everything the camera remembers; used only under the device's lock.
class CameraState {
public:
    explicit CameraState(const SimOptions& options);

    // Applies the outcome of operations that have just finished (new export file, imported templates,
    // new firmware).
    void settleOperations(CameraOperation::Clock::time_point now);

    std::string newId();
    std::string cameraTime(const std::string& format) const;  // Poco DateTimeFormatter format
    void setClock(std::int64_t sec, int usec);
    int templateCount() const;
    void rememberResult(const std::string& sid);
    bool knowsResult(const std::string& sid) const;
    std::mt19937& random() { return random_; }

    const std::string serial;
    const std::string board = "SIM-BOARD-A1";
    const std::string app = "2.6.0";
    const std::string engine = "4.3.1";
    const std::string clientID;
    const int stepMs;
    std::string firmware = "1.8.0";

    TemplateSet templates;  // item id -> template sids
    CameraSettings settings;
    bool internetOnce = false;
    int syncCount = 0;
    std::string syncMessage = "never synchronized";
    std::string syncTime;

    CameraOperation exportOperation{0, "no export task"};
    CameraOperation importOperation{0, "no import task"};
    CameraOperation upgradeOperation{0, "no upgrade task"};
    std::string exportFileName;     // the file the running or last export writes
    std::string exportPackage;      // its content, stored as a file when the export completes
    TemplateSet importPackage;      // templates taken in when the import completes
    std::string upgradeVersion;     // firmware version installed when the upgrade completes
    std::map<std::string, std::string> files;  // served under /download/<name>

private:
    std::int64_t clockOffsetUs_ = 0;
    std::deque<std::string> resultOrder_;
    std::set<std::string> results_;
    std::mt19937 random_;
};

}  // namespace quorbal::CameraSim
