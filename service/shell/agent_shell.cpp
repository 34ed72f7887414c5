#include "agent_shell.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <spdlog/spdlog.h>

#include "agent_utils.h"
#include "build_constants.h"
#include "config_readers.h"
#include "data_folders.h"
#include "log_holder.h"
#include "log_retention.h"
#include "log_text.h"
#include "platform.h"
#include "port_wait.h"
#include "server.h"
#include "service_notify.h"
#include "session_instance.h"
#include "station_seeds.h"
#include "tray.h"
#include "watchdog_feeder.h"

namespace quorbal {
namespace {

// The tray's window class on Windows: how an installer finds the running agent.
const std::string kTrayIdentifier = "Quorbal Sightra Agent";
// Named in the session's namespace: one agent per user session.
const std::string kSessionInstanceName = "QUORBAL.SightraAgent";
// How long an installer waits for the running agent to close its queue and end.
constexpr std::chrono::seconds kExitPatience{60};

// Touched only by the main thread.
std::unique_ptr<Platform::SessionInstance> session_instance;
std::unique_ptr<Engine::Test::Server> server;
std::thread server_thread;
// Whether the server thread got the local API listening.
std::future<bool> server_listening;
// Reads its setting from the server: it goes first.
std::unique_ptr<LogRetention> log_retention;
// Set from any thread when the database turns out damaged: the main loop restarts the agent.
std::atomic<bool> damage_restart{false};
std::unique_ptr<PortWait> port_wait;
// What the tray and the service manager show while the port cannot be had.
std::function<void(const std::string&)> show_state;
// Writes out the log's waiting lines, on the same kind of thread as the watchdog's keep-alive. Stopped
// before the process ends, while the logger still stands.
std::unique_ptr<WatchdogFeeder> log_flusher;

std::shared_ptr<spdlog::logger> log() {
    return LogHolder::instance().logger();
}

void runServer(Engine::Test::Server* instance, std::promise<bool> listening) {
    try {
        instance->start();
        listening.set_value(true);
    } catch (const std::exception& error) {
        log()->error("Server thread crashed: {}", Utils::logText(error.what()));
        std::cerr << "Server thread crashed: " << error.what() << std::endl;
        listening.set_value(false);
    }
}

// What a service manager's watchdog is told while the agent is alive.
constexpr const char* kAlive = "WATCHDOG=1";

// A service manager learns that the agent is ready once the local API listens and the signals that stop
// it are handled; without a local API it never hears so, and gives up on the start. The first keep-alive
// goes with it: after a restart the watchdog is already running and must not wait for the first tick.
void reportReady() {
    if (server_listening.valid() && server_listening.get())
        Platform::notifyServiceManager(std::string("READY=1\n") + kAlive);
}

// Logged at most once a minute; the service manager and the tray show it at every attempt.
void reportPortWait(const std::string& reason) {
    if (const auto line = port_wait->failed(reason)) {
        log()->error("{}", *line);
        std::cerr << *line << std::endl;
    }
    Platform::notifyServiceManager("STATUS=" + port_wait->stateText() + "; trying again");
    if (show_state) show_state(port_wait->stateText());
}

void reportCreateFailure(const std::string& text) {
    log()->error("Failed to create server: {}", Utils::logText(text));
    std::cerr << "Failed to create server: " << text << std::endl;
    server.reset();
}

// The executable starts afresh in this process (Windows: in a new one). Under a service manager the
// process id stays, so the manager keeps supervising it; the watchdog is fed until the new image reports
// ready with its own first keep-alive.
void restart(Tray::Tray* tray) {
    log()->info("Restarting the agent;");
    // The manager shows the unit reloading until the new image says READY=1; the time stamp (the
    // monotonic clock) tells it this reload began after its request.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    Platform::notifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now.count()) + "\n" + kAlive);
    {
        WatchdogFeeder feeder(Platform::watchdogInterval(), [] { Platform::notifyServiceManager(kAlive); });
        stopServer();
    }
    Platform::notifyServiceManager(kAlive);
    // The successor starts while this process still runs: it must find the session free.
    session_instance.reset();
    // An exec keeps no buffer of this image's: the log goes out whole first.
    log()->flush();
    std::string failure;
    if (Platform::restartSelf(failure)) {
        // A new process took over: this one leaves, its tray icon with it.
        tray->exit();
        log_flusher.reset();
        std::exit(0);
    }
    // The agent goes on in this process rather than leave the station without its local API.
    log()->error("Restart failed, the executable did not start: {}; going on with a new server;", failure);
    session_instance = std::make_unique<Platform::SessionInstance>(kSessionInstanceName);
    createServer();
    if (server) log()->info("Sightra Agent's server started success");
    reportReady();
}

// The main loop's beat: often enough to retry the port and to act on a damaged database soon, and no
// less often than the watchdog wants its keep-alive.
std::chrono::milliseconds tickInterval() {
    const std::chrono::milliseconds beat{500};
    const auto watchdog = Platform::watchdogInterval();
    return watchdog.count() > 0 && watchdog < beat ? watchdog : beat;
}

void tick(Tray::Tray& tray, std::chrono::steady_clock::time_point& nextFeed) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto watchdog = Platform::watchdogInterval(); watchdog.count() > 0 && now >= nextFeed) {
        Platform::notifyServiceManager(kAlive);
        nextFeed = now + watchdog;
    }
    if (damage_restart.exchange(false)) {
        restart(&tray);
        return;
    }
    if (!server && port_wait && port_wait->retryDue(now)) {
        createServer();
        if (server) log()->info("Sightra Agent's server started success");
        reportReady();
    }
}

void shutdown() {
    Platform::notifyServiceManager("STOPPING=1");
    log()->info("Exiting, stopping agent...");
    std::cout << "[Main] Exiting, stopping agent..." << std::endl;
    stopServer();
    log()->info("Shutdown complete");
    std::cout << "[Main] Shutdown complete" << std::endl;
}

int exitRunningAgent() {
    const Tray::ExitRequest request = Tray::askRunningToExit(kTrayIdentifier, kExitPatience);
    if (!request.possible) {
        std::cout << "No tray to ask here: the service manager stops the agent" << std::endl;
        return 0;
    }
    std::cout << "Asked " << request.asked << " running agent(s) to exit; " << request.ended << " ended"
              << std::endl;
    return request.ended == request.asked ? 0 : 1;
}

// The installer's commands; anything else is refused before the agent starts.
int runCommand(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && arguments[0] == "--exit-running") return exitRunningAgent();
    if (!arguments.empty() && arguments[0] == "--write-seeds")
        return writeStationSeeds(Platform::stationSeedFile(), {arguments.begin() + 1, arguments.end()}, std::cout);
    std::cerr << "Unknown arguments; usage: sightra-agent [--exit-running | --write-seeds key=value...]"
              << std::endl;
    return 2;
}

// The agent's run once its log stands: start, the tray's loop, shutdown.
int runAgent(const std::string& dataFolder, bool coreDumpsOff, bool folderPrivate);

}  // namespace

void createServer() {
    if (server_thread.joinable()) return;
    const auto port = static_cast<std::uint16_t>(Utils::parseDecimalInt(SERVER_PORT));
    if (!port_wait) port_wait = std::make_unique<PortWait>(port);
    try {
        server = std::make_unique<Engine::Test::Server>(port, getDatabasePath());
        server->onStoreDamaged([] { damage_restart = true; });
        std::promise<bool> listening;
        server_listening = listening.get_future();
        server_thread = std::thread(runServer, server.get(), std::move(listening));
    } catch (const Engine::Test::PortUnavailable& error) {
        server.reset();
        reportPortWait(error.what());
        return;
    } catch (const Poco::Exception& error) {
        reportCreateFailure(error.displayText());
    } catch (const std::exception& error) {
        reportCreateFailure(error.what());
    }
    if (!server) return;
    if (port_wait->served()) {
        log()->info("Port {} can be served again;", SERVER_PORT);
        Platform::notifyServiceManager("STATUS=Serving on port " + std::string(SERVER_PORT));
        if (show_state) show_state("");
    }
    // Logging to standard error, there are no daily files to keep in bounds.
    if (LogHolder::instance().logFolder().empty()) return;
    Engine::Test::Server* settings = server.get();
    log_retention = std::make_unique<LogRetention>(LogHolder::instance().logFolder(), [settings] {
        return Engine::Test::readConfigInt64(settings->config(), settings->storeMutex(), "log_retention_days");
    });
}

void stopServer() {
    log_retention.reset();
    if (server) server->stop();
    if (server_thread.joinable()) server_thread.join();
    server.reset();
}

int main_function(int argc, char** argv) {
    if (argc > 1) return runCommand({argv + 1, argv + argc});
    // Before any thread starts, so that every thread holds them.
    Platform::holdStopSignals();
    Platform::setConsoleCodePages();
    // Before anything reads the settings: a core dump would hold them, and the tokens, in clear.
    const bool coreDumpsOff = Platform::disableCoreDumps();
    // The database, the key file and the log are the user's alone, also when an older run made them.
    const std::string dataFolder = getAppDataFolder();
    const bool folderPrivate = dataFolder.empty() || Platform::makePrivateFolder(dataFolder);
    Platform::ignoreBrokenPipe();
    try {
        LogHolder::instance().init(getLogsFolder());
    } catch (const std::exception& error) {
        // A read-only or full disk: the agent still serves the till, and says why on standard error.
        std::cerr << "Cannot create the log folder: " << error.what() << "; logging to standard error" << std::endl;
        LogHolder::instance().initStandardError();
    }
    // After the stop signals are held: this thread must not take them.
    log_flusher = std::make_unique<WatchdogFeeder>(LogHolder::kFlushTick, [] { LogHolder::instance().flushIfDue(); });
    const int code = runAgent(dataFolder, coreDumpsOff, folderPrivate);
    log_flusher.reset();
    return code;
}

namespace {

int runAgent(const std::string& dataFolder, bool coreDumpsOff, bool folderPrivate) {
    session_instance = std::make_unique<Platform::SessionInstance>(kSessionInstanceName);
    if (!session_instance->claimed()) {
        log()->info("Sightra Agent already runs in this session: this second start ends;");
        std::cout << "[Main] Sightra Agent already runs in this session; this start ends" << std::endl;
        return 0;
    }

    const std::string buildDate = Utils::formatBuildTimestamp(BUILD_DATE, false);
    const std::string localAddress = Utils::getLocalAddress();
    log()->info(
        "Starting Quorbal Sightra Agent on {}:{} with prebuild constants: \n build_date(global time): {},\n os: "
        "{},\n app version: {};",
        localAddress, SERVER_PORT, buildDate, OS_NAME, APP_VERSION);

    if (!coreDumpsOff) log()->warn("Core dumps could not be turned off;");
    if (!folderPrivate) log()->warn("Data folder {} could not be made private;", dataFolder);
    if (!Platform::makePrivateFile(getDatabasePath()))
        log()->warn("Database file {} could not be made private;", getDatabasePath());

    log()->info("Starting Sightra Agent server");
    createServer();
    if (server) log()->info("Sightra Agent's server started success");

    const std::string iconPath = getProgramFolder() + "service.ico";
    try {
        Tray::Tray tray(kTrayIdentifier, Tray::loadIcon(iconPath));
        log()->info("Try to open service.ico by path: {}", iconPath);
        const std::string address = localAddress + ":" + SERVER_PORT;
        const auto addressLabel = tray.addEntry(Tray::Label(address));
        tray.addEntry(Tray::Label("v." + APP_VERSION));
        tray.addEntry(Tray::Separator());
        tray.addEntry(Tray::Button("Restart", [&tray] { restart(&tray); }));
        tray.addEntry(Tray::Separator());
        tray.addEntry(Tray::Button("Exit", [&tray] { tray.exit(); }));
        show_state = [&tray, addressLabel, address](const std::string& state) {
            addressLabel->setText(state.empty() ? address : address + ": " + state);
            tray.update();
            tray.setTooltip(state.empty() ? kTrayIdentifier : kTrayIdentifier + ": " + state);
        };
        if (port_wait && port_wait->waiting()) show_state(port_wait->stateText());
        tray.setTick(tickInterval(), [&tray, nextFeed = std::chrono::steady_clock::now()]() mutable {
            tick(tray, nextFeed);
        });
        reportReady();
        tray.run();
        show_state = nullptr;
    } catch (const std::exception& error) {
        show_state = nullptr;
        // Without a tray nobody can stop the agent in order: stop the server and end.
        log()->error("Tray failed: {}", error.what());
        stopServer();
        return 1;
    }

    shutdown();
    return 0;
}

}  // namespace

}  // namespace quorbal
