#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "shell/agent_menu.h"
#include "tray.h"

TEST(Tray, SignalsChooseExitAndRestartAndRunReturnsAfterExit) {
    Tray::Tray tray("id", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);

    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::raise(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::raise(SIGTERM);
    });
    expectRunUntilExitAfterOneRestart(tray, counters);
    sender.join();
}

TEST(Tray, TicksWhileWaitingAndStillAnswersSignals) {
    Tray::Tray tray("id", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);
    expectTicksWhileAnswering(tray, counters,
                              [](const char* button) { std::raise(button == std::string("Exit") ? SIGTERM : SIGHUP); });
}
