// sightra-camera-sim: a stand-in recognition camera on 127.0.0.1.
#include <iostream>
#include <string>
#include <vector>

#include <Poco/Net/Net.h>

#include "camera-sim/camera_sim_server.h"
#include "camera-sim/sim_options.h"
#include "camera-sim/sim_packages.h"
#include "camera-sim/stop_signal.h"

// Either prints the usage or a firmware package and ends, or runs the server until a stop request.
// The exit code is 0 for these, 1 when the server cannot start and 2 for bad options.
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
        // Only the package goes to standard output, so it can be redirected into a file.
        std::cout << makeFirmwarePackage("SIM-BOARD-A1", parsed.firmwareVersion,
                                         "firmware image " + parsed.firmwareVersion + "\n");
        return 0;
    }

    // Comes before server.start(), so that it is done by the time the server's threads exist.
    catchStopRequests();

    // Windows sockets need starting; a static link does not always keep Poco's automatic start.
    Poco::Net::initializeNetwork();
    CameraSimServer server(parsed.options);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "sightra-camera-sim: cannot listen on 127.0.0.1:" << parsed.options.port << ": " << e.what()
                  << "\n";
        return 1;
    }
    // Prints the port actually bound, which differs from the option when that is 0. std::endl
    // flushes, so a program waiting on this line through a pipe sees it at once.
    std::cout << "sightra-camera-sim: camera " << parsed.options.serial << " listening on 127.0.0.1:" << server.port()
              << std::endl;
    const int signal = waitForStopRequest();
    server.stop();
    std::cout << "sightra-camera-sim: stopped on signal " << signal << std::endl;
    return 0;
}
