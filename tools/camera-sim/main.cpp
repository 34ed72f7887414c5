// sightra-camera-sim: a stand-in recognition camera on 127.0.0.1.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "camera-sim/camera_sim_server.h"
#include "camera-sim/sim_options.h"
#include "camera-sim/sim_packages.h"

namespace {

int waitForStopSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int received = 0;
    sigwait(&signals, &received);
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorbal::CameraSim;
    const auto parsed = parseSimOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::cout << simUsage();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "sightra-camera-sim: " << parsed.error << "\n\n" << simUsage();
        return 2;
    }
    if (!parsed.firmwareVersion.empty()) {
        std::cout << makeFirmwarePackage("SIM-BOARD-A1", parsed.firmwareVersion,
                                         "firmware image " + parsed.firmwareVersion + "\n");
        return 0;
    }

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    CameraSimServer server(parsed.options);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "sightra-camera-sim: cannot listen on 127.0.0.1:" << parsed.options.port << ": " << e.what()
                  << "\n";
        return 1;
    }
    std::cout << "sightra-camera-sim: camera " << parsed.options.serial << " listening on 127.0.0.1:" << server.port()
              << std::endl;
    const int signal = waitForStopSignal();
    server.stop();
    std::cout << "sightra-camera-sim: stopped on signal " << signal << std::endl;
    return 0;
}
