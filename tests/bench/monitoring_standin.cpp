// The monitoring service and its file storage for the benchmark scripts: the test stand-in and an
// s3rver on loopback, kept up until SIGTERM or SIGINT. Prints, one per line:
//   certificate <file the agent must trust (SSL_CERT_FILE)>
//   service <address> <port>
//   settings <set_config body that points a station at both and at the camera>
//   ready
// and on stop the counts, then one line "delivered <device id> <recognition session>" per
// recognition post it accepted.
// Options: --camera-port N (required), --delay-ms N (every call answered after that long),
// --backup-tasks N (that many template backup tasks queued), --refuse-recognitions (503 to them),
// --per-pass N (recognitions delivered per pass, default 50).
// For a fleet of stations in network namespaces: --listen ADDRESS (default 127.0.0.1; the
// certificate names it), --threads N (per port, default 8), --any-device (every device id is known;
// the settings then carry none), --no-storage (no s3rver: the settings carry no storage),
// --capacity K (beyond K requests in a second the rest of that second get 503 with
// Retry-After: --retry-after S, default 10), --counts FILE (one line per second:
// "unix second,requests received,requests refused,recognitions accepted").
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "fake_monitoring_service.h"
#include "s3rver_process.h"
#include "station_settings.h"

namespace {

using namespace quorbal::Testing;

struct Options {
    int cameraPort = 0;
    int delayMs = 0;
    int backupTasks = 0;
    bool refuseRecognitions = false;
    int perPass = 50;
    std::string listen = "127.0.0.1";
    int threads = 8;
    bool anyDevice = false;
    bool storage = true;
    int capacity = 0;  // requests per second; 0: no limit
    int retryAfter = 10;
    std::string countsFile;
};

[[noreturn]] void usage() {
    std::cerr << "usage: monitoring_standin --camera-port N [--delay-ms N] [--backup-tasks N] "
                 "[--refuse-recognitions] [--per-pass N] [--listen ADDRESS] [--threads N] [--any-device] "
                 "[--no-storage] [--capacity K] [--retry-after S] [--counts FILE]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--refuse-recognitions") {
            options.refuseRecognitions = true;
            continue;
        }
        if (arg == "--any-device") {
            options.anyDevice = true;
            continue;
        }
        if (arg == "--no-storage") {
            options.storage = false;
            continue;
        }
        if (i + 1 >= argc) usage();
        if (arg == "--listen") {
            options.listen = argv[++i];
            continue;
        }
        if (arg == "--counts") {
            options.countsFile = argv[++i];
            continue;
        }
        const int value = std::atoi(argv[++i]);
        if (arg == "--threads") {
            options.threads = value;
        } else if (arg == "--capacity") {
            options.capacity = value;
        } else if (arg == "--retry-after") {
            options.retryAfter = value;
        } else if (arg == "--camera-port") {
            options.cameraPort = value;
        } else if (arg == "--delay-ms") {
            options.delayMs = value;
        } else if (arg == "--backup-tasks") {
            options.backupTasks = value;
        } else if (arg == "--per-pass") {
            options.perPass = value;
        } else {
            usage();
        }
    }
    if (options.cameraPort <= 0 || options.delayMs < 0 || options.backupTasks < 0 || options.perPass < 1 ||
        options.threads < 1 || options.capacity < 0 || options.retryAfter < 0)
        usage();
    return options;
}

std::int64_t unixSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A service that sheds load: it takes at most `capacity` requests per wall-clock second and turns the
// rest of that second away with 503 and Retry-After. Counts every second's requests for the run's
// report; a second without a request is written as zeros.
class SecondCounts {
public:
    SecondCounts(int capacity, int retryAfter) : capacity_(capacity), retryAfter_(retryAfter) {}

    FakeMonitoringService::Gate gate() {
        return {[this](const ServiceRequest&) { return admit(); },
                [this](const ServiceRequest& request) { answered(request); }};
    }

    // Writes every second that has ended and was not written yet.
    void flush(std::ostream& out) {
        const std::int64_t now = unixSecond();
        std::lock_guard<std::mutex> lock(mutex_);
        if (nextToWrite_ == 0) nextToWrite_ = now;
        for (; nextToWrite_ < now; ++nextToWrite_) {
            const Counts counts = seconds_[nextToWrite_];
            seconds_.erase(nextToWrite_);
            out << nextToWrite_ << ',' << counts.received << ',' << counts.refused << ',' << counts.accepted << '\n';
        }
        out.flush();
    }

private:
    struct Counts {
        std::int64_t received = 0;
        std::int64_t refused = 0;
        std::int64_t accepted = 0;  // recognition posts answered 2xx
    };

    std::optional<ScriptedReply> admit() {
        std::lock_guard<std::mutex> lock(mutex_);
        Counts& counts = seconds_[unixSecond()];
        ++counts.received;
        if (capacity_ == 0 || counts.received <= capacity_) return std::nullopt;
        ++counts.refused;
        ScriptedReply reply = FakeMonitoringService::reply(503, R"({"message":"over capacity"})");
        reply.headers.emplace_back("Retry-After", std::to_string(retryAfter_));
        return reply;
    }

    void answered(const ServiceRequest& request) {
        if (request.route != MonitoringRoute::PostRecognition || request.answeredStatus / 100 != 2) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++seconds_[unixSecond()].accepted;
    }

    const int capacity_;
    const int retryAfter_;
    std::mutex mutex_;
    std::map<std::int64_t, Counts> seconds_;
    std::int64_t nextToWrite_ = 0;
};

// The recognition session of an accepted post; empty when the body has none.
std::string sessionOf(const ServiceRequest& request) {
    try {
        const auto body = Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
        return body->optValue<std::string>("recognition_session", "");
    } catch (const Poco::Exception&) {
        return {};
    }
}

// Every route of a slow service: the usual answer, late. Tokens are real ones so that the agent
// goes on to its device calls.
void slowDown(FakeMonitoringService& service, int delayMs) {
    service.overrideRoute(MonitoringRoute::Token, [&service, delayMs](const ServiceRequest&) {
        ScriptedReply reply = FakeMonitoringService::reply(200, service.tokenBody());
        reply.delayMs = delayMs;
        return reply;
    });
    for (const auto route : {MonitoringRoute::PostAttributes, MonitoringRoute::PostRecognition,
                             MonitoringRoute::ConfirmTask, MonitoringRoute::RejectTask,
                             MonitoringRoute::ReportTaskError}) {
        ScriptedReply reply = FakeMonitoringService::reply(200, "null");
        reply.delayMs = delayMs;
        service.overrideRoute(route, reply);
    }
    ScriptedReply noTask = FakeMonitoringService::reply(204);
    noTask.delayMs = delayMs;
    service.overrideRoute(MonitoringRoute::GetTask, noTask);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // Blocked before any thread starts, so that only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeMonitoringService::Options serviceOptions;
    serviceOptions.tls = true;
    serviceOptions.listenAddress = options.listen;
    serviceOptions.serverThreads = options.threads;
    if (options.anyDevice) serviceOptions.deviceId.clear();
    FakeMonitoringService service(serviceOptions);
    SecondCounts counts(options.capacity, options.retryAfter);
    std::ofstream countsOut;
    if (!options.countsFile.empty()) {
        countsOut.open(options.countsFile);
        if (!countsOut) {
            std::cerr << "cannot write " << options.countsFile << "\n";
            return 1;
        }
        service.setGate(counts.gate());
    }
    // The stations of a fleet are not on this machine's loopback, where the storage listens.
    std::unique_ptr<S3rverProcess> storage = options.storage ? std::make_unique<S3rverProcess>() : nullptr;
    if (options.delayMs > 0) slowDown(service, options.delayMs);
    if (options.refuseRecognitions)
        service.overrideRoute(MonitoringRoute::PostRecognition, FakeMonitoringService::reply(503));
    for (int i = 0; i < options.backupTasks; ++i) {
        service.enqueueTask("backup-" + std::to_string(i), "download_recognition_backup_file",
                            R"({"recognitionType":"t","extension":"evo"})");
    }

    std::cout << "certificate " << service.certificateFile() << "\nservice " << service.address() << ' '
              << service.tokenPort() << '\n';
    if (storage) {
        auto settings = Poco::JSON::Parser()
                            .parse(stationSettings(static_cast<std::uint16_t>(options.cameraPort), service,
                                                   serviceOptions, *storage))
                            .extract<Poco::JSON::Object::Ptr>();
        settings->set("monitoring_recognitions_per_pass", options.perPass);
        settings->set("monitoring_getting_tasks", options.backupTasks > 0);
        std::cout << "settings ";
        settings->stringify(std::cout);
        std::cout << '\n';
    }
    std::cout << "ready" << std::endl;

    int signal = 0;
    if (countsOut.is_open()) {
        const timespec second{1, 0};
        while ((signal = sigtimedwait(&stopSignals, nullptr, &second)) < 0) counts.flush(countsOut);
        counts.flush(countsOut);
    } else {
        sigwait(&stopSignals, &signal);
    }
    const std::vector<ServiceRequest> recognitions = service.requests(MonitoringRoute::PostRecognition);
    std::cout << "recognitions " << recognitions.size() << "\nreports " << service.reports().size()
              << "\nrefused connections " << service.refusedConnections() << '\n';
    for (const auto& request : recognitions)
        if (request.answeredStatus / 100 == 2)
            std::cout << "delivered " << request.deviceId << ' ' << sessionOf(request) << '\n';
    std::cout << std::flush;
    return 0;
}
