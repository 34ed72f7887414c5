// sightra-tray-command: chooses an item of a running tray's menu the way the menu does, by
// sending the command to the tray's window, which is found by its class name (the identifier).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sightra-tray-command IDENTIFIER COMMAND\n");
        return 2;
    }
    // The tray may still be starting: look for its window for up to a minute.
    HWND window = nullptr;
    for (int attempt = 0; attempt < 600 && window == nullptr; ++attempt) {
        window = FindWindowA(argv[1], nullptr);
        if (window == nullptr) Sleep(100);
    }
    if (window == nullptr) {
        std::fprintf(stderr, "no window of class \"%s\"\n", argv[1]);
        return 1;
    }
    if (!PostMessageA(window, WM_COMMAND, WPARAM(std::atoi(argv[2])), 0)) {
        std::fprintf(stderr, "PostMessage failed: %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
