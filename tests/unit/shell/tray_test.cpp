#include <gtest/gtest.h>

#include "shell/agent_menu.h"
#include "tray.h"

TEST(Tray, MenuIsRebuiltOnEveryEntryWithFreshCommandIdentifiers) {
    Tray::Tray tray("Quorbal Sightra Agent", nullptr);
    Counters counters;
    std::vector<int> firstIds;
    tray.addEntry(Tray::Label("first"));
    firstIds.push_back(tray.menu().front().command);
    addAgentMenu(tray, counters);

    const auto& menu = tray.menu();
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
    tray.update();
    tray.choose(tray.menu().back().command);
    EXPECT_EQ(counters.restart, 1);
}

TEST(Tray, IconFileIsOptional) {
    EXPECT_EQ(Tray::loadIcon("/nonexistent/service.ico"), nullptr);
    Tray::Tray tray("id", Tray::loadIcon("/nonexistent/service.ico"));
    EXPECT_EQ(tray.icon(), nullptr);
    const auto icon = Tray::loadIcon(std::string(SIGHTRA_SOURCE_DIR) + "/service/resources/service.ico");
    ASSERT_NE(icon, nullptr);
    EXPECT_GT(icon->size(), 22u);
}
