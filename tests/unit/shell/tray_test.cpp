/*
 * Checks how tray entries become menu items with command numbers, how choosing a number runs a
 * button, and how signals and ticks are served inside run(). Tests call tray.choose() directly or
 * raise SIGHUP for Restart and SIGTERM for Exit. The buttons count their clicks, and Exit also
 * calls tray.exit(), on which the tests rely to get back from run().
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tray.h"

namespace {

struct Counters {
    int restart = 0;
    int exit = 0;
};

void addAgentMenu(Tray::Tray& tray, Counters& counters) {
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

}  // namespace

TEST(Tray, MenuIsRebuiltOnEveryEntryWithFreshCommandIdentifiers) {
    Tray::Tray tray("Quorbal Sightra Agent", nullptr);
    Counters counters;
    std::vector<int> firstIds;
    tray.addEntry(Tray::Label("first"));
    // Kept from the first build of the menu, to show below that the same label gets a higher
    // number after a rebuild.
    firstIds.push_back(tray.menu().front().command);
    addAgentMenu(tray, counters);

    const auto& menu = tray.menu();
    // One label plus the six entries of addAgentMenu.
    ASSERT_EQ(menu.size(), 7u);
    for (size_t i = 1; i < menu.size(); ++i) EXPECT_GT(menu[i].command, menu[i - 1].command);
    EXPECT_GT(menu.front().command, firstIds.front());

    EXPECT_FALSE(menu[1].enabled);  // labels are grey
    EXPECT_EQ(menu[3].kind, Tray::MenuItem::Kind::Separator);
    EXPECT_EQ(menu[4].text, "Restart");
    EXPECT_TRUE(menu[4].enabled);
    EXPECT_EQ(menu[5].kind, Tray::MenuItem::Kind::Separator);
    EXPECT_EQ(menu[6].text, "Exit");
}

TEST(Tray, ChoosingRunsOnlyEnabledButtons) {
    Tray::Tray tray("id", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);
    // A copy, so these numbers stay as they are when a further entry rebuilds the menu.
    const auto menu = tray.menu();

    tray.choose(menu[0].command);  // label
    tray.choose(menu[2].command);  // separator
    tray.choose(0);                // menu dismissed
    tray.choose(menu.back().command + 1000);
    EXPECT_EQ(counters.restart + counters.exit, 0);

    tray.choose(menu[3].command);
    EXPECT_EQ(counters.restart, 1);

    auto disabled = tray.addEntry(Tray::Button("Later", [&counters] { ++counters.restart; }));
    disabled->setDisabled(true);
    // The flag was set after the menu was built with this entry, so update() comes before the
    // number is read.
    tray.update();
    tray.choose(tray.menu().back().command);
    EXPECT_EQ(counters.restart, 1);
}

TEST(Tray, SignalsChooseExitAndRestartAndRunReturnsAfterExit) {
    Tray::Tray tray("id", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);

    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // raise() aims at the calling thread, here the sender and not the one in run(); the tray
        // has to notice it all the same.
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
        // Only this condition increments, so the next one looks at the same tick; at the sixth,
        // Exit is asked for and no further tick may follow it.
        if (++ticks == 3) std::raise(SIGHUP);
        if (ticks == 6) std::raise(SIGTERM);
    });
    EXPECT_EQ(tray.run(), 0);
    EXPECT_EQ(counters.restart, 1);
    EXPECT_EQ(counters.exit, 1);
    EXPECT_GE(ticks, 6);
    EXPECT_EQ(ticksAfterExit, 0);
}

TEST(Tray, IconFileIsOptional) {
    // A missing file gives a null icon instead of an error, and the tray accepts it.
    EXPECT_EQ(Tray::loadIcon("/nonexistent/service.ico"), nullptr);
    Tray::Tray tray("id", Tray::loadIcon("/nonexistent/service.ico"));
    EXPECT_EQ(tray.icon(), nullptr);
    const auto icon = Tray::loadIcon(std::string(SIGHTRA_SOURCE_DIR) + "/service/resources/service.ico");
    ASSERT_NE(icon, nullptr);
    EXPECT_GT(icon->size(), 22u);
}
