/*
 * Puts an icon in the notification area, backed by a window that is never shown, and runs the
 * message loop that serves it. Clicks, menu choices, timer ticks and exit requests from other
 * processes arrive as messages at one window procedure, which finds its tray through a map keyed
 * by window handle. `update` builds the menu that a right click opens, and `run` dispatches until
 * `exit` posts the quit message. `exit` and the destructor both release the icon, the menu and the
 * map entry, and `exited_` decides which of them does it.
 */
#include "tray.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace Tray {
namespace {

constexpr UINT kIconMessage = WM_USER + 1;
constexpr UINT_PTR kTickTimer = 1;
constexpr size_t kTipCapacity = 128;

// Finds the tray a window message belongs to; touched on the main thread only.
std::map<HWND, Tray*>& registry() {
    static std::map<HWND, Tray*> trays;
    return trays;
}

// Null for a window whose constructor has not finished or whose tray has exited; the window
// procedure then leaves the message to the default handling.
Tray* trayOf(HWND window) {
    const auto found = registry().find(window);
    return found == registry().end() ? nullptr : found->second;
}

// Lowest byte first, so 00 01 reads as 256. The cast through uint8_t keeps a byte of 0x80 or more
// from spreading its sign into the higher bits. The caller must make sure that `at + width` stays
// within the vector.
std::uint32_t readLittleEndian(const std::vector<char>& bytes, size_t at, size_t width) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= std::uint32_t(std::uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

// An icon file holds several images; takes the one nearest the system's default icon size.
HICON iconFromFile(const Icon& file) {
    if (!file || file->size() < 6 || readLittleEndian(*file, 2, 2) != 1) return nullptr;
    const std::vector<char>& bytes = *file;
    const size_t count = readLittleEndian(bytes, 4, 2);
    const int wanted = GetSystemMetrics(SM_CXICON);
    // `count` doubles as the mark for "nothing chosen yet", since every valid index is below it.
    size_t best = count;
    int bestDistance = 0;
    // Each directory entry takes 16 bytes after the 6-byte header, and a file cut short ends the
    // scan at its last whole entry: 38 bytes hold exactly two.
    for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= bytes.size(); ++i) {
        const size_t entry = 6 + 16 * i;
        // The format stores a width of 256 as 0, because one byte cannot hold it. With 32 wanted,
        // widths 16 and 48 are both 16 away, and the strict comparison below keeps the earlier
        // one.
        const int width = bytes[entry] == 0 ? 256 : int(std::uint8_t(bytes[entry]));
        const int distance = width > wanted ? width - wanted : wanted - width;
        if (best == count || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    if (best == count) return nullptr;
    const size_t entry = 6 + 16 * best;
    const size_t size = readLittleEndian(bytes, entry + 8, 4);
    const size_t offset = readLittleEndian(bytes, entry + 12, 4);
    // Subtracting instead of adding keeps a huge offset and size from wrapping around to a small
    // sum where size_t has 32 bits.
    if (offset > bytes.size() || size > bytes.size() - offset) return nullptr;
    auto* image = reinterpret_cast<PBYTE>(const_cast<char*>(bytes.data() + offset));
    return CreateIconFromResourceEx(image, DWORD(size), TRUE, 0x00030000, 0, 0, LR_DEFAULTSIZE);
}

// The message another process posts to a tray to have it choose its Exit; the same number in every
// process of the session that registers the name.
UINT exitRequestMessage(const std::string& identifier) {
    return RegisterWindowMessageA((identifier + " exit request").c_str());
}

// The tip field holds at most kTipCapacity - 1 characters and its end.
void copyTip(NOTIFYICONDATAA& notification, const std::string& text) {
    // A text of 127 characters fits whole; one of 128 or more is cut to 127.
    const size_t length = text.size() < kTipCapacity ? text.size() : kTipCapacity - 1;
    std::memcpy(notification.szTip, text.data(), length);
    notification.szTip[length] = '\0';
}

}  // namespace

// Posts the request to each top-level window whose class is the identifier, then waits for the
// processes behind them. `asked` counts the posts that succeeded and `ended` the processes seen to
// end in time. A process that could not be opened counts as asked but is not waited for.
ExitRequest askRunningToExit(const std::string& identifier, std::chrono::milliseconds patience) {
    ExitRequest request;
    const UINT message = exitRequestMessage(identifier);
    if (message == 0) return request;
    std::vector<HANDLE> processes;
    HWND window = nullptr;
    // Passing the last window found makes the search resume behind it.
    while ((window = FindWindowExA(nullptr, window, identifier.c_str(), nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        // A tray of this process must not be asked, or the wait below would be for itself.
        if (process == GetCurrentProcessId()) continue;
        // Opened before the post: the process may end at once, and its id be given to another.
        const HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, process);
        if (!PostMessageA(window, message, 0, 0)) {
            if (handle != nullptr) CloseHandle(handle);
            continue;
        }
        ++request.asked;
        if (handle != nullptr) processes.push_back(handle);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (const HANDLE handle : processes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The waits share one deadline: with a patience of 5000 ms and a first process that ends
        // after 2000, the second gets about 3000. Past the deadline a wait of 0 still notices a
        // process that has already ended.
        const DWORD wait = left.count() > 0 ? DWORD(left.count()) : 0;
        if (WaitForSingleObject(handle, wait) == WAIT_OBJECT_0) ++request.ended;
        CloseHandle(handle);
    }
    return request;
}

struct Tray::Native {
    HINSTANCE module = nullptr;
    HWND window = nullptr;
    HMENU menu = nullptr;
    HICON icon = nullptr;
    UINT exit_request = 0;
    // Kept between calls, because its window and id tell the shell which icon to change or delete.
    NOTIFYICONDATAA notification{};
    WNDCLASSEXA window_class{};
    std::vector<std::unique_ptr<char[]>> texts;  // alive as long as the menu that shows them

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

LRESULT CALLBACK Tray::Native::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Tray* tray = trayOf(window);
    if (tray == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    if (message == kIconMessage && lParam == WM_RBUTTONUP) {
        POINT cursor{};
        GetCursorPos(&cursor);
        // Foreground first, or the menu stays open when the user clicks elsewhere.
        SetForegroundWindow(window);
        // TPM_RETURNCMD returns the chosen command instead of posting it, or 0 when the menu is
        // dismissed, and that value goes on to `choose` through WM_COMMAND.
        const int command = TrackPopupMenu(tray->native_->menu, TPM_RETURNCMD | TPM_NONOTIFY, cursor.x,
                                           cursor.y, 0, window, nullptr);
        SendMessageA(window, WM_COMMAND, WPARAM(command), 0);
        return 0;
    }
    if (message == WM_COMMAND) {
        // Only the low word carries the command, so commands must fit 16 bits: 65536 would arrive
        // as 0.
        tray->choose(int(LOWORD(wParam)));
        return 0;
    }
    // 0 means that the message could not be registered; without this test a plain WM_NULL would
    // choose Exit.
    if (message != 0 && message == tray->native_->exit_request) {
        tray->chooseButtonLabelled("Exit");
        return 0;
    }
    if (message == WM_TIMER && wParam == kTickTimer) {
        // After Exit the loop only drains what is queued: no tick then.
        if (!tray->exited_ && tray->tick_) tray->tick_();
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

Tray::Tray(std::string identifier, Icon icon)
    : BaseTray(std::move(identifier), std::move(icon)), native_(std::make_unique<Native>()) {
    Native& native = *native_;
    native.module = GetModuleHandleA(nullptr);
    native.icon = iconFromFile(icon_);
    native.exit_request = exitRequestMessage(identifier_);

    native.window_class.cbSize = sizeof(native.window_class);
    native.window_class.lpfnWndProc = Native::windowProcedure;
    native.window_class.hInstance = native.module;
    native.window_class.lpszClassName = identifier_.c_str();
    // Fails when the module already has a class of this name, so two trays alive in one process
    // need different identifiers.
    if (RegisterClassExA(&native.window_class) == 0) throw std::runtime_error("Failed to register class");

    native.window = CreateWindowExA(0, identifier_.c_str(), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                    native.module, nullptr);
    if (native.window == nullptr) {
        UnregisterClassA(identifier_.c_str(), native.module);
        throw std::runtime_error("Failed to create window");
    }
    // The destructor does not run for a constructor that throws, so the later steps undo the
    // window, class and icon through this.
    const auto fail = [&native, this](const char* text) {
        DestroyWindow(native.window);
        UnregisterClassA(identifier_.c_str(), native.module);
        if (native.icon != nullptr) DestroyIcon(native.icon);
        throw std::runtime_error(text);
    };
    if (!UpdateWindow(native.window)) fail("Failed to update window");

    native.notification.cbSize = sizeof(native.notification);
    native.notification.hWnd = native.window;
    native.notification.uID = 0;
    native.notification.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    native.notification.uCallbackMessage = kIconMessage;
    native.notification.hIcon = native.icon;
    copyTip(native.notification, identifier_);
    if (!Shell_NotifyIconA(NIM_ADD, &native.notification)) fail("Failed to register tray icon");

    // Comes last, so that messages sent during creation never reach a half-built tray and a failed
    // constructor leaves no entry behind.
    registry()[native.window] = this;
}

void Tray::setTooltip(const std::string& text) {
    if (exited_) return;
    copyTip(native_->notification, text);
    Shell_NotifyIconA(NIM_MODIFY, &native_->notification);
}

Tray::~Tray() {
    Native& native = *native_;
    if (!exited_) {
        Shell_NotifyIconA(NIM_DELETE, &native.notification);
        if (native.icon != nullptr) DestroyIcon(native.icon);
        if (native.menu != nullptr) DestroyMenu(native.menu);
        registry().erase(native.window);
    }
    // `exit` leaves the window alive to receive the quit message, so it is destroyed here in
    // either case. Windows lets only the creating thread do this, and the class can be
    // unregistered only once its window is gone.
    DestroyWindow(native.window);
    UnregisterClassA(identifier_.c_str(), native.module);
}

void Tray::update() {
    buildMenu();
    Native& native = *native_;
    if (native.menu != nullptr) DestroyMenu(native.menu);
    native.texts.clear();
    native.menu = CreatePopupMenu();
    UINT position = 0;
    for (const MenuItem& item : menu_) {
        auto text = std::make_unique<char[]>(item.text.size() + 1);
        std::memcpy(text.get(), item.text.c_str(), item.text.size() + 1);
        MENUITEMINFOA info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_DATA;
        info.fType = item.kind == MenuItem::Kind::Separator ? MFT_SEPARATOR : MFT_STRING;
        info.fState = item.enabled ? 0 : MFS_DISABLED | MFS_GRAYED;
        // The id that TrackPopupMenu returns when this item is picked.
        info.wID = UINT(item.command);
        info.dwItemData = reinterpret_cast<ULONG_PTR>(item.entry);
        info.dwTypeData = text.get();
        native.texts.push_back(std::move(text));
        InsertMenuItemA(native.menu, position++, TRUE, &info);
    }
    if (!Shell_NotifyIconA(NIM_MODIFY, &native.notification)) {
        throw std::runtime_error("Failed to update tray icon");
    }
    SendMessageA(native.window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(native.menu), 0);
}

int Tray::run() {
    // The window's timer ticks through the same loop as the menu, on this thread.
    const bool ticking = tick_interval_.count() > 0 && tick_;
    if (ticking) {
        // Raises the interval to the shortest that Windows timers support, 10 ms: a setting of 3
        // ticks every 10.
        const auto interval = tick_interval_.count() < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM
                                                                           : UINT(tick_interval_.count());
        if (SetTimer(native_->window, kTickTimer, interval, nullptr) == 0) {
            throw std::runtime_error("Failed to start the tray's timer");
        }
    }
    MSG message{};
    // GetMessageA returns 0 for WM_QUIT and -1 on an error, and either ends the loop.
    while (GetMessageA(&message, native_->window, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    if (ticking) KillTimer(native_->window, kTickTimer);
    return 0;
}

void Tray::exit() {
    if (exited_) return;
    exited_ = true;
    Native& native = *native_;
    Shell_NotifyIconA(NIM_DELETE, &native.notification);
    if (native.icon != nullptr) DestroyIcon(native.icon);
    native.icon = nullptr;
    if (native.menu != nullptr) DestroyMenu(native.menu);
    native.menu = nullptr;
    UnregisterClassA(identifier_.c_str(), native.module);
    // Posted, not sent, so that a handler calling `exit` returns first and the loop in `run` then
    // picks up the message.
    PostMessageA(native.window, WM_QUIT, 0, 0);
    native.texts.clear();
    registry().erase(native.window);
}

}  // namespace Tray
