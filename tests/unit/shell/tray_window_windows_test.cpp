/*
 * Drives the tray's hidden window by posting it the messages that the shell or another process
 * would send, then checks what the menu's callbacks counted. Posted messages wait in the queue of
 * the thread that made the window, so a test can line them up first and let one run of the loop
 * handle them. The identifier doubles as the window class name, which is why each test picks its
 * own.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

#include "shell/agent_menu.h"
#include "tray.h"

namespace {

// Has to equal the number the tray gives its icon, otherwise the two click rows below would pass
// without testing anything.
constexpr UINT kIconMessage = WM_USER + 1;

// Another program finds the tray's hidden window by its class name, the identifier.
HWND trayWindow(const char* identifier) {
    // Null when no such window exists. Callers that post must check it first, since PostMessageA
    // with a null window posts to the calling thread and still succeeds.
    return FindWindowA(identifier, nullptr);
}

}  // namespace

TEST(TrayWindow, CommandsToTheWindowRunOnlyButtonsAndExitEndsTheLoop) {
    const std::string icon = std::string(SIGHTRA_SOURCE_DIR) + "/service/resources/service.ico";
    Tray::Tray tray("Sightra tray window test", Tray::loadIcon(icon));
    Counters counters;
    addAgentMenu(tray, counters);
    const HWND window = trayWindow("Sightra tray window test");
    ASSERT_NE(window, nullptr);
    const auto& menu = tray.menu();

    struct Message {
        const char* name;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    const Message ignored[] = {
        {"label", WM_COMMAND, WPARAM(menu[0].command), 0},
        {"separator", WM_COMMAND, WPARAM(menu[2].command), 0},
        {"menu dismissed", WM_COMMAND, 0, 0},
        {"not in the menu", WM_COMMAND, WPARAM(menu.back().command + 1000), 0},
        {"left click on the icon", kIconMessage, 0, WM_LBUTTONUP},
        {"double click on the icon", kIconMessage, 0, WM_LBUTTONDBLCLK},
    };
    for (const Message& row : ignored) {
        ASSERT_TRUE(PostMessageA(window, row.message, row.wParam, row.lParam)) << "case: " << row.name;
    }
    // The queue keeps its order, so the ignored rows are handled before Restart, and Exit has to
    // be posted last because it ends the loop.
    ASSERT_TRUE(PostMessageA(window, WM_COMMAND, WPARAM(menu[3].command), 0));  // Restart
    ASSERT_TRUE(PostMessageA(window, WM_COMMAND, WPARAM(menu[5].command), 0));  // Exit

    expectRunUntilExitAfterOneRestart(tray, counters);
}

TEST(TrayWindow, TicksWhileWaitingAndStillAnswersTheMenu) {
    Tray::Tray tray("Sightra tray tick test", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);
    const HWND window = trayWindow("Sightra tray tick test");
    ASSERT_NE(window, nullptr);
    const int restart = tray.menu()[3].command;
    const int exit = tray.menu()[5].command;
    expectTicksWhileAnswering(tray, counters, [&](const char* button) {
        PostMessageA(window, WM_COMMAND, WPARAM(button == std::string("Exit") ? exit : restart), 0);
    });
}

TEST(TrayWindow, SecondTrayWithTheSameIdentifierCannotRegisterItsClass) {
    Tray::Tray first("Sightra tray twin", nullptr);
    try {
        Tray::Tray second("Sightra tray twin", nullptr);
        FAIL() << "a second window class of the same name was registered";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to register class");
    }
    // The failed second constructor must leave the first tray's window in place.
    EXPECT_NE(trayWindow("Sightra tray twin"), nullptr);
}

// An installer, in a process of its own, asks the running agent to exit: its tray then chooses Exit
// exactly as the menu would. The message's name is what agents of different versions share.
TEST(TrayWindow, AnExitRequestChoosesExitAndATrayNeverAsksItself) {
    Tray::Tray tray("Sightra tray exit request test", nullptr);
    Counters counters;
    addAgentMenu(tray, counters);
    const HWND window = trayWindow("Sightra tray exit request test");
    ASSERT_NE(window, nullptr);

    // This process has a tray under that very identifier, yet nobody is counted as asked.
    const Tray::ExitRequest own = Tray::askRunningToExit("Sightra tray exit request test", std::chrono::milliseconds(0));
    EXPECT_TRUE(own.possible);
    EXPECT_EQ(own.asked, 0);

    // Windows gives the same number for the same string in every process, so the text must match
    // the tray's exactly.
    const UINT request = RegisterWindowMessageA("Sightra tray exit request test exit request");
    ASSERT_NE(request, 0u);
    ASSERT_TRUE(PostMessageA(window, request, 0, 0));
    EXPECT_EQ(tray.run(), 0);
    EXPECT_EQ(counters.exit, 1);
    EXPECT_EQ(counters.restart, 0);
}
