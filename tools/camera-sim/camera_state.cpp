/*
 * Keeps the camera's data and carries out the delayed effects of exports, imports and upgrades.
 * Those effects appear only when settleOperations() runs, so it has to come before templates,
 * files or firmware are read.
 */
#include "camera_state.h"

#include <algorithm>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>
#include <Poco/UUIDGenerator.h>

namespace quorbal::CameraSim {
namespace {

// Feedback is accepted for the most recent recognitions only.
constexpr size_t kRememberedResults = 1000;

}  // namespace

CameraState::CameraState(const SimOptions& options)
    : serial(options.serial), clientID("client-" + options.serial), stepMs(options.stepMs),
      random_(std::random_device{}()) {
    // Template counts cycle through 1, 2 and 3: item 1001 gets one, 1002 two, 1003 three and 1004
    // one again.
    for (int i = 0; i < options.seedItems; ++i) {
        auto& sids = templates[std::to_string(1001 + i)];
        for (int t = 0; t <= i % 3; ++t) sids.push_back(newId());
    }
}

// Must also run before a finished operation is started again, since start() discards an outcome
// not yet taken. A failed outcome is taken as well, but its status matches none of the tests, so
// nothing is applied.
void CameraState::settleOperations(CameraOperation::Clock::time_point now) {
    if (exportOperation.takeOutcome(now) && exportOperation.current(now).status == 3) {
        files[exportFileName] = exportPackage;
    }
    if (importOperation.takeOutcome(now) && importOperation.current(now).status == 4) {
        for (const auto& [id, sids] : importPackage) {
            auto& known = templates[id];
            for (const auto& sid : sids) {
                // Sids the item already has are skipped, so importing the same package twice adds
                // nothing.
                if (std::find(known.begin(), known.end(), sid) == known.end()) known.push_back(sid);
            }
        }
        importPackage.clear();
    }
    if (upgradeOperation.takeOutcome(now) && upgradeOperation.current(now).status == 4) {
        firmware = upgradeVersion;
    }
}

std::string CameraState::newId() {
    return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

std::string CameraState::cameraTime(const std::string& format) const {
    Poco::Timestamp now;
    now += clockOffsetUs_;
    return Poco::DateTimeFormatter::format(now, format);
}

void CameraState::setClock(std::int64_t sec, int usec) {
    // Storing the difference to the real clock lets the simulated time keep running. Setting 100 s
    // when the real clock shows 90 s stores 10000000 microseconds.
    clockOffsetUs_ = sec * 1000000 + usec - Poco::Timestamp().epochMicroseconds();
}

int CameraState::templateCount() const {
    size_t count = 0;
    for (const auto& entry : templates) count += entry.second.size();
    return static_cast<int>(count);
}

void CameraState::rememberResult(const std::string& sid) {
    resultOrder_.push_back(sid);
    results_.insert(sid);
    // The 1001st result pushes out the oldest one, from both the queue and the set.
    if (resultOrder_.size() > kRememberedResults) {
        results_.erase(resultOrder_.front());
        resultOrder_.pop_front();
    }
}

bool CameraState::knowsResult(const std::string& sid) const {
    return results_.count(sid) != 0;
}

}  // namespace quorbal::CameraSim
