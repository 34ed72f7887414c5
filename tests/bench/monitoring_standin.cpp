// The monitoring service and its file storage for the benchmark scripts: the test stand-in and an
// s3rver on loopback, kept up until SIGTERM or SIGINT. Prints, one per line:
//   certificate <file the agent must trust (SSL_CERT_FILE)>
//   settings <set_config body that points a station at both and at the camera>
//   ready
// Options: --camera-port N (required), --delay-ms N (every call answered after that long),
// --backup-tasks N (that many template backup tasks queued), --refuse-recognitions (503 to them),
// --per-pass N (recognitions delivered per pass, default 50).
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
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
};

[[noreturn]] void usage() {
    std::cerr << "usage: monitoring_standin --camera-port N [--delay-ms N] [--backup-tasks N] "
                 "[--refuse-recognitions] [--per-pass N]\n";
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
        if (i + 1 >= argc) usage();
        const int value = std::atoi(argv[++i]);
        if (arg == "--camera-port") {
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
    if (options.cameraPort <= 0 || options.delayMs < 0 || options.backupTasks < 0 || options.perPass < 1) usage();
    return options;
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
    FakeMonitoringService service(serviceOptions);
    S3rverProcess storage;
    if (options.delayMs > 0) slowDown(service, options.delayMs);
    if (options.refuseRecognitions)
        service.overrideRoute(MonitoringRoute::PostRecognition, FakeMonitoringService::reply(503));
    for (int i = 0; i < options.backupTasks; ++i) {
        service.enqueueTask("backup-" + std::to_string(i), "download_recognition_backup_file",
                            R"({"recognitionType":"t","extension":"evo"})");
    }

    auto settings = Poco::JSON::Parser()
                        .parse(stationSettings(static_cast<std::uint16_t>(options.cameraPort), service, serviceOptions,
                                               storage))
                        .extract<Poco::JSON::Object::Ptr>();
    settings->set("monitoring_recognitions_per_pass", options.perPass);
    settings->set("monitoring_getting_tasks", options.backupTasks > 0);
    std::cout << "certificate " << service.certificateFile() << "\nsettings ";
    settings->stringify(std::cout);
    std::cout << "\nready" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cout << "recognitions " << service.requestCount(MonitoringRoute::PostRecognition) << "\nreports "
              << service.reports().size() << std::endl;
    return 0;
}
