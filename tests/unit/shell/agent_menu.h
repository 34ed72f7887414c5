#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "tray.h"

// The menu the agent builds, with buttons that count their clicks; "Exit" also exits the tray.
struct Counters {
    int restart = 0;
    int exit = 0;
};

inline void addAgentMenu(Tray::Tray& tray, Counters& counters) {
    tray.addEntry(Tray::Label("127.0.0.1:5555"));
    tray.addEntry(Tray::Label("v.1.0.0004"));
    tray.addEntry(Tray::Separator());
    tray.addEntry(Tray::Button("Restart", [&counters] { ++counters.restart; }));
    tray.addEntry(Tray::Separator());
    tray.addEntry(Tray::Button("Exit", [&counters, &tray] {
        ++counters.exit;
        tray.exit();
    }));
}

// Runs the tray until its Exit: Restart and Exit ran once each on the way.
inline void expectRunUntilExitAfterOneRestart(Tray::Tray& tray, const Counters& counters) {
    EXPECT_EQ(tray.run(), 0);
    EXPECT_EQ(counters.restart, 1);
    EXPECT_EQ(counters.exit, 1);
}

// Runs the tray with a 5 ms tick that asks, through `ask`, for Restart at the third tick and for Exit at
// the sixth (a signal, a window message): both run once while the ticks go on, and no tick comes after Exit.
inline void expectTicksWhileAnswering(Tray::Tray& tray, Counters& counters,
                                      const std::function<void(const char* button)>& ask) {
    int ticks = 0;
    int ticksAfterExit = 0;
    tray.setTick(std::chrono::milliseconds(5), [&] {
        if (counters.exit > 0) ++ticksAfterExit;
        if (++ticks == 3) ask("Restart");
        if (ticks == 6) ask("Exit");
    });
    expectRunUntilExitAfterOneRestart(tray, counters);
    EXPECT_GE(ticks, 6);
    EXPECT_EQ(ticksAfterExit, 0);
}
