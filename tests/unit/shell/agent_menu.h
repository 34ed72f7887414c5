#pragma once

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
