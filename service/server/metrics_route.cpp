/*
 * Collects the agent's figures into one snapshot and renders it as Prometheus text. The handler
 * gathers the values from the database, counters and drivers, and metricsText then formats them
 * without reading any server state or clock of its own, so the same snapshot gives the same
 * metrics for everything formatted here. Metrics without labels are written in one call, while
 * labelled families write a header first and then their samples, which must follow it directly to
 * stay grouped.
 */
#include "metrics_route.h"

#include <chrono>
#include <mutex>
#include <sstream>

#include <Poco/Net/HTTPServerResponse.h>

#include "rejected_recognitions.h"
#include "server.h"

namespace quorbal::Engine::Test {
namespace {

// A tick is 100 nanoseconds, so 25,000,000 ticks make 2.5 seconds.
constexpr double kTicksPerSecond = 1e7;

// Builds the text in one stream. After header(), the caller writes the samples through out() under
// the same name; metric() does both steps for a single value.
class Exposition {
public:
    // One metric without labels.
    template <typename Value>
    void metric(const char* name, const char* type, const char* help, Value value) {
        header(name, type, help);
        text_ << name << ' ' << value << '\n';
    }
    void header(const char* name, const char* type, const char* help) {
        text_ << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << ' ' << type << '\n';
    }
    std::ostringstream& out() { return text_; }
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
};

// A label value as the text format escapes it.
std::string labelValue(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // Backslashes and quotes get a backslash in front, and a line feed becomes the two
        // characters \n, since a real one would end the sample in the middle of its label. For
        // example, a"b becomes a\"b.
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return escaped;
}

}  // namespace

std::string metricsText(const MetricsSnapshot& snapshot) {
    Exposition text;
    // The default of six significant digits would print a timestamp such as 1767039594 as
    // 1.76704e+09, losing hours. Seventeen digits are enough to restore a double exactly. The
    // setting stays on the stream for all later values, including those of writeCameraLinkMetrics.
    text.out().precision(17);
    text.metric("sightra_queue_depth", "gauge", "Recognitions queued for the monitoring service.",
                snapshot.queue.depth);
    text.metric("sightra_queue_oldest_age_seconds", "gauge", "Age of the oldest queued recognition (0 when empty).",
                snapshot.queue.oldestAgeSeconds.value_or(0));
    text.metric("sightra_recognitions_delivered_total", "counter",
                "Recognitions the service accepted since start-up.", snapshot.delivery.delivered);
    text.metric("sightra_recognitions_rejected_total", "counter",
                "Recognitions the service refused for good since start-up.", snapshot.delivery.rejected);
    text.metric("sightra_rejected_recognitions", "gauge", "Refused recognitions kept for a retry.",
                snapshot.rejectedKept);
    text.metric("sightra_recognitions_dropped_total", "counter",
                "Queued recognitions removed by the storage limits since start-up.", snapshot.storage.recognitions);
    text.metric("sightra_pictures_dropped_total", "counter",
                "Waiting pictures removed by the storage limits since start-up.", snapshot.storage.pictures);
    text.metric("sightra_pictures_waiting", "gauge", "Pictures waiting for their upload, as of the latest pass.",
                snapshot.storage.waiting_pictures);
    text.metric("sightra_picture_bytes_waiting", "gauge",
                "Size of the pictures waiting for their upload, as of the latest pass.",
                snapshot.storage.waiting_bytes);
    text.metric("sightra_monitoring_connected", "gauge", "1 while the worker holds an access token.",
                snapshot.monitoring.connected ? 1 : 0);
    // The double duration keeps fractions of a second; with no successful pass yet, the value is
    // 0.
    const double lastPass = snapshot.monitoring.lastPass
                                ? std::chrono::duration<double>(snapshot.monitoring.lastPass->time_since_epoch()).count()
                                : 0.0;
    text.metric("sightra_monitoring_last_success_timestamp_seconds", "gauge",
                "Time of the latest pass that reached the service (0: none yet).", lastPass);
    double holdSeconds = 0;
    // A hold that has already run out counts as none, so the gauge does not go negative. With
    // untilTicks 30,000,000 above nowTicks it shows 3.
    if (snapshot.monitoring.hold && snapshot.monitoring.hold->untilTicks > snapshot.nowTicks)
        holdSeconds = static_cast<double>(snapshot.monitoring.hold->untilTicks - snapshot.nowTicks) / kTicksPerSecond;
    text.metric("sightra_monitoring_hold_seconds", "gauge",
                "Time left of the pause the service asked for (0: none).", holdSeconds);
    text.metric("sightra_monitoring_consecutive_failures", "gauge",
                "Passes in a row that failed to reach the service (the backoff's exponent).",
                snapshot.monitoring.consecutiveFailures);
    text.metric("sightra_monitoring_login_failures_total", "counter", "Failed logins since start-up.",
                snapshot.delivery.login_failures);
    text.header("sightra_local_requests_total", "counter", "Local API requests served, per group of routes.");
    // The index ties a group's name to its figures, so kGroupNames and the routes array must keep
    // the same order.
    for (std::size_t i = 0; i < RouteMetrics::kGroups; ++i)
        text.out() << "sightra_local_requests_total{group=\"" << RouteMetrics::kGroupNames[i] << "\"} "
                   << snapshot.routes[i].requests << '\n';
    text.header("sightra_local_request_duration_seconds", "summary",
                "Time spent serving local API requests, per group of routes.");
    // A summary without quantiles: dividing the sum by the count gives the mean duration. The
    // count repeats the figure of sightra_local_requests_total, so 10 requests taking 2.5 seconds
    // in total mean 0.25 seconds each.
    for (std::size_t i = 0; i < RouteMetrics::kGroups; ++i) {
        const char* group = RouteMetrics::kGroupNames[i];
        text.out() << "sightra_local_request_duration_seconds_sum{group=\"" << group << "\"} "
                   << snapshot.routes[i].seconds << '\n';
        text.out() << "sightra_local_request_duration_seconds_count{group=\"" << group << "\"} "
                   << snapshot.routes[i].requests << '\n';
    }
    text.metric("sightra_uptime_seconds", "gauge", "Time since the agent started.", snapshot.uptimeSeconds);
    text.header("sightra_database_recovered_info", "gauge",
                "1 when this start set a damaged database aside; the summary says what was salvaged.");
    text.out() << "sightra_database_recovered_info";
    // The label exists only after a recovery: the sample then carries the summary and the value 1,
    // otherwise it is the bare name with 0.
    if (snapshot.store.recovered) text.out() << "{summary=\"" << labelValue(*snapshot.store.recovered) << "\"}";
    text.out() << ' ' << (snapshot.store.recovered ? 1 : 0) << '\n';
    text.metric("sightra_recording_failing", "gauge", "1 while recognitions cannot be recorded (disk full or read-only).",
                snapshot.store.recording ? 1 : 0);
    text.metric("sightra_predictions_unrecorded_total", "counter",
                "get_result replies whose prediction could not be recorded since start-up.",
                snapshot.store.unrecordedPredictions);
    writeCameraLinkMetrics(text.out(), snapshot.cameraLink);
    return text.str();
}

void Server::agentMetrics(Poco::Net::HTTPServerResponse& response) {
    MetricsSnapshot snapshot;
    // Both database figures are read in one call on the same session; the sources after it are
    // read one by one, so the snapshot is not a single instant across all of them.
    readers_.read([&snapshot](Poco::Data::Session& session) {
        snapshot.queue = selectQueueSummary(session);
        snapshot.rejectedKept = selectRejectedSummary(session).count;
    });
    snapshot.delivery = delivery_memory_->totals();
    snapshot.storage = storage_counters_.totals();
    // There may be no worker. The health figures then keep their defaults and the metrics are
    // still served.
    if (const auto worker = monitoringDriver()) snapshot.monitoring = worker->health();
    snapshot.nowTicks = Sync::MonitoringDriver::systemTicks();
    snapshot.routes = route_metrics_.figures();
    // The steady clock keeps the uptime right when the system time is changed; the cast drops
    // fractions, so 59.9 seconds count as 59.
    snapshot.uptimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    snapshot.store = storeStatus();
    snapshot.cameraLink = cameraLinkFigures();
    const std::string body = metricsText(snapshot);
    response.setContentType("text/plain; version=0.0.4; charset=utf-8");
    // The length is in bytes and is known because the whole text is built before sending.
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

}  // namespace quorbal::Engine::Test
