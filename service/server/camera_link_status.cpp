#include "camera_link_status.h"

#include <optional>

#include "camera_error.h"
#include "server.h"
#include "status_route.h"

namespace quorbal::Engine::Test {
namespace {

void header(std::ostream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
}

template <typename Value>
void metric(std::ostream& out, const char* name, const char* type, const char* help, Value value) {
    header(out, name, type, help);
    out << name << ' ' << value << '\n';
}

}  // namespace

CameraProbe::Result cameraReachability(const CameraLinkFigures& figures,
                                       const std::function<CameraProbe::Result()>& probe) {
    const auto& health = figures.health;
    if (!health.answering) return {false, static_cast<int>(Utils::Errors::CameraError::CameraLost)};
    const bool answeredLately = health.lastAnswerAt && figures.steadyNow - *health.lastAnswerAt < CameraProbe::kMaxAge;
    if (health.inFlight > 0 || answeredLately) return {true, 0};
    return probe();
}

Poco::JSON::Object::Ptr cameraLinkData(const CameraLinkFigures& figures) {
    const auto& health = figures.health;
    std::optional<std::chrono::system_clock::time_point> since;
    if (health.notAnsweringSince) {
        since = figures.systemNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        figures.steadyNow - *health.notAnsweringSince);
    }
    Poco::JSON::Object::Ptr link = new Poco::JSON::Object();
    link->set("answering", health.answering);
    link->set("notAnsweringSince", utcText(since));
    link->set("lastFailure", health.lastFailure.empty() ? Poco::Dynamic::Var() : Poco::Dynamic::Var(health.lastFailure));
    link->set("failedFastSinceThen", health.failedFastSince);
    link->set("waiting", figures.waiting);
    link->set("waitingLimit", figures.waitingLimit);
    link->set("refusedWhileFull", figures.refusedWhileFull);
    return link;
}

void writeCameraLinkMetrics(std::ostream& out, const CameraLinkFigures& figures) {
    const auto& health = figures.health;
    metric(out, "sightra_camera_answering", "gauge", "1 while the camera answers its calls.", health.answering ? 1 : 0);
    metric(out, "sightra_camera_failed_fast_total", "counter",
           "Camera calls failed at once while the camera was not answering (since the camera was set).",
           health.failedFastTotal);
    metric(out, "sightra_camera_no_answer_total", "counter",
           "Camera calls that got no answer at all (since the camera was set).", health.noAnswerTotal);
    metric(out, "sightra_camera_refused_while_full_total", "counter",
           "Camera requests answered at once because every request thread allowed to wait on the camera was.",
           figures.refusedWhileFull);
    metric(out, "sightra_camera_requests_waiting", "gauge", "Request threads waiting on the camera now.",
           figures.waiting);
    header(out, "sightra_camera_call_duration_seconds", "summary",
           "Time of the camera calls that went to the camera (since the camera was set).");
    out << "sightra_camera_call_duration_seconds_sum " << health.callSeconds << '\n';
    out << "sightra_camera_call_duration_seconds_count " << health.callsTimed << '\n';
}

CameraLinkFigures Server::cameraLinkFigures() const {
    CameraLinkFigures figures;
    if (const auto driver = cameraDriver()) figures.health = driver->health();
    figures.steadyNow = std::chrono::steady_clock::now();
    figures.systemNow = std::chrono::system_clock::now();
    figures.waiting = camera_waiters_.waiting();
    figures.waitingLimit = camera_waiters_.limit();
    figures.refusedWhileFull = camera_waiters_.refused();
    return figures;
}

}  // namespace quorbal::Engine::Test
