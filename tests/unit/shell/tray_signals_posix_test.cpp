#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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
    EXPECT_EQ(tray.run(), 0);
    sender.join();
    EXPECT_EQ(counters.restart, 1);
    EXPECT_EQ(counters.exit, 1);
}

TEST(Tray, TicksWhileWaitingAndStillAnswersSignals) {
    Tray::Tray tray("id", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);
    int ticks = 0;
    int ticksAfterExit = 0;
    tray.setTick(std::chrono::milliseconds(5), [&] {
        if (counters.exit > 0) ++ticksAfterExit;
        if (++ticks == 3) std::raise(SIGHUP);
        if (ticks == 6) std::raise(SIGTERM);
    });
    EXPECT_EQ(tray.run(), 0);
    EXPECT_EQ(counters.restart, 1);
    EXPECT_EQ(counters.exit, 1);
    EXPECT_GE(ticks, 6);
    EXPECT_EQ(ticksAfterExit, 0);
}
