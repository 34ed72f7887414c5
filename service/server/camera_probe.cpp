#include "camera_probe.h"

#include "camera_error.h"
#include "driver.h"

namespace quorbal::Engine::Test {
namespace {

int askLearnmode(const std::string& host, std::uint16_t port) {
    return Driver::SightraDriver(host, port, CameraProbe::kTimeout, Driver::SightraDriver::kQuickDeadline, false)
        .get_learnmode()
        .first;
}

}  // namespace

CameraProbe::CameraProbe(Ask ask, std::chrono::milliseconds maxAge, Clock clock)
    : ask_(ask ? std::move(ask) : Ask(askLearnmode)), answer_(maxAge, std::move(clock)) {}

CameraProbe::Result CameraProbe::check(const std::string& host, std::uint16_t port) {
    return answer_.get({host, port}, [&] {
        const int code = ask_(host, port);
        // Any reply, even a refusal, means the camera is there; -6103 means the exchange failed.
        return Result{code != static_cast<int>(Utils::Errors::CameraError::CameraLost), code};
    });
}

}  // namespace quorbal::Engine::Test
