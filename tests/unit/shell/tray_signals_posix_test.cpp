/*
 * Drives the tray's run loop with real POSIX signals, using the shared menu and checks: SIGHUP
 * chooses Restart, SIGTERM chooses Exit and so ends run().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

#include "shell/agent_menu.h"
#include "tray.h"

TEST(Tray, SignalsChooseExitAndRestartAndRunReturnsAfterExit) {
    Tray::Tray tray("id", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);

    std::thread sender([] {
        // The pauses give run() time to start and keep the signals apart; SIGTERM comes last
        // because it ends the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // To the process, as a service manager sends them: this thread holds them too.
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGTERM);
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
