#include "camera_probe.h"

#include "camera_error.h"
#include "driver.h"

namespace quorbal::Engine::Test {
namespace {

int askLearnmode(const std::string& host, std::uint16_t port) {
    return Driver::SightraDriver(host, port, CameraProbe::kTimeout).get_learnmode().first;
}

}  // namespace

CameraProbe::CameraProbe(Ask ask, std::chrono::milliseconds maxAge, Clock clock)
    : ask_(ask ? std::move(ask) : Ask(askLearnmode)),
      max_age_(maxAge),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

CameraProbe::Result CameraProbe::check(const std::string& host, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_();
    if (asked_at_ && host == host_ && port == port_ && now - *asked_at_ < max_age_) return result_;
    const int code = ask_(host, port);
    // Any reply, even a refusal, means the camera is there; -6103 means the exchange failed.
    result_ = {code != static_cast<int>(Utils::Errors::CameraError::CameraLost), code};
    host_ = host;
    port_ = port;
    asked_at_ = clock_();
    return result_;
}

}  // namespace quorbal::Engine::Test
