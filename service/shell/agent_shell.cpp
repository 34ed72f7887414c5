#include "agent_shell.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <Poco/Exception.h>
#include <spdlog/spdlog.h>

#include "agent_utils.h"
#include "build_constants.h"
#include "data_folders.h"
#include "log_holder.h"
#include "platform.h"
#include "server.h"
#include "tray.h"

namespace quorbal {
namespace {

// Touched only by the main thread.
std::unique_ptr<Engine::Test::Server> server;
std::thread server_thread;

std::shared_ptr<spdlog::logger> log() {
    return LogHolder::instance().logger();
}

void runServer(Engine::Test::Server* instance) {
    try {
        instance->start();
    } catch (const std::exception& error) {
        log()->error("Server thread crashed: {}", error.what());
        std::cerr << "Server thread crashed: " << error.what() << std::endl;
    }
}

void reportCreateFailure(const std::string& text) {
    log()->error("Failed to create server: {}", text);
    std::cerr << "Failed to create server: " << text << std::endl;
    server.reset();
}

void restart(Tray::Tray* tray) {
    tray->exit();
    stopServer();
    Platform::spawnSelf();
    std::exit(0);
}

void shutdown() {
    log()->info("Exiting, stopping agent...");
    std::cout << "[Main] Exiting, stopping agent..." << std::endl;
    stopServer();
    log()->info("Shutdown complete");
    std::cout << "[Main] Shutdown complete" << std::endl;
}

}  // namespace

void createServer() {
    if (server_thread.joinable()) return;
    try {
        const auto port = static_cast<std::uint16_t>(std::stoi(SERVER_PORT));
        server = std::make_unique<Engine::Test::Server>(port, getDatabasePath());
        server_thread = std::thread(runServer, server.get());
    } catch (const Poco::Exception& error) {
        reportCreateFailure(error.displayText());
    } catch (const std::exception& error) {
        reportCreateFailure(error.what());
    }
}

void stopServer() {
    if (server) server->stop();
    if (server_thread.joinable()) server_thread.join();
    server.reset();
}

int main_function() {
    Platform::setConsoleCodePages();
    try {
        LogHolder::instance().init(getLogsFolder());
    } catch (const std::exception& error) {
        // Nowhere to log to: say why on standard error and end before anything starts.
        std::cerr << "Cannot create the log folder: " << error.what() << std::endl;
        return 1;
    }

    const std::string buildDate = Utils::formatBuildTimestamp(BUILD_DATE, false);
    const std::string localAddress = Utils::getLocalAddress();
    log()->info(
        "Starting Quorbal Sightra Agent on {}:{} with prebuild constants: \n build_date(global time): {},\n os: "
        "{},\n app version: {};",
        localAddress, SERVER_PORT, buildDate, OS_NAME, APP_VERSION);

    log()->info("Starting Sightra Agent server");
    createServer();
    if (server) log()->info("Sightra Agent's server started success");

    const std::string iconPath = getProgramFolder() + "service.ico";
    try {
        Tray::Tray tray("Quorbal Sightra Agent", Tray::loadIcon(iconPath));
        log()->info("Try to open service.ico by path: {}", iconPath);
        tray.addEntry(Tray::Label(localAddress + ":" + SERVER_PORT));
        tray.addEntry(Tray::Label("v." + APP_VERSION));
        tray.addEntry(Tray::Separator());
        tray.addEntry(Tray::Button("Restart", [&tray] { restart(&tray); }));
        tray.addEntry(Tray::Separator());
        tray.addEntry(Tray::Button("Exit", [&tray] { tray.exit(); }));
        tray.run();
    } catch (const std::exception& error) {
        // Without a tray nobody can stop the agent in order: stop the server and end.
        log()->error("Tray failed: {}", error.what());
        stopServer();
        return 1;
    }

    shutdown();
    return 0;
}

}  // namespace quorbal
