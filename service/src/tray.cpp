/*
 * Turns signals and exit requests into actions of a tray menu. run() blocks on a pipe; the signal
 * handler and exit() write single bytes to it, and run() answers them with button clicks or by
 * ending. update() must have built menu_ from the entries before a signal can find its button. The
 * write end is process-wide, so the code supports one live tray at a time.
 */
#include "tray.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace Tray {
namespace {

// Counts every menu item ever built; the new value is the item's command identifier.
std::atomic<int> menu_item_counter{0};

// Write end of the wake-up pipe of the live tray; the signal handler only writes one byte to it.
std::atomic<int> wake_write{-1};
// 113 in ASCII, apart from SIGHUP (1), SIGINT (2) and SIGTERM (15), so one byte tells a quit from
// a signal.
constexpr char kQuit = 'q';

void onSignal(int signal) {
    const int descriptor = wake_write.load();
    if (descriptor < 0) return;
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] ssize_t ignored = write(descriptor, &byte, 1);
    errno = saved;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void restoreSignalHandlers() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

}  // namespace

Icon loadIcon(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return nullptr;
    auto bytes = std::make_shared<std::vector<char>>(std::istreambuf_iterator<char>(file),
                                                     std::istreambuf_iterator<char>());
    if (bytes->empty()) return nullptr;
    return bytes;
}

Tray::Tray(std::string identifier, Icon icon) : BaseTray(std::move(identifier), std::move(icon)) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("Failed to register tray icon");
    // A full pipe must make write() fail, not hang the signal handler. The read end stays blocking
    // because run() sleeps on it.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    wake_read_ = ends[0];
    wake_write.store(ends[1]);
    installSignalHandlers();
}

Tray::~Tray() {
    restoreSignalHandlers();
    // Withdrawn before it is closed, so a later signal does not write to a closed descriptor.
    const int descriptor = wake_write.exchange(-1);
    if (descriptor >= 0) close(descriptor);
    if (wake_read_ >= 0) close(wake_read_);
}

void Tray::update() {
    menu_.clear();
    for (const auto& entry : entries_) {
        MenuItem item;
        // Numbers keep growing across rebuilds, so a command from an older menu matches nothing.
        // The first is 1, which leaves 0 for "nothing chosen".
        item.command = ++menu_item_counter;
        item.text = entry->getText();
        item.entry = entry.get();
        if (dynamic_cast<Separator*>(entry.get()) != nullptr) {
            item.kind = MenuItem::Kind::Separator;
        } else if (dynamic_cast<Label*>(entry.get()) != nullptr || entry->isDisabled()) {
            item.enabled = false;
        }
        menu_.push_back(std::move(item));
    }
}

void Tray::choose(int command) {
    if (command == 0) return;
    for (const auto& item : menu_) {
        if (item.command != command) continue;
        if (!item.enabled) return;
        // Nothing of menu_ is touched after the click, because the callback may call update() and
        // clear it.
        if (const auto* button = dynamic_cast<const Button*>(item.entry)) button->clicked();
        return;
    }
}

void Tray::chooseButtonLabelled(const std::string& text) {
    for (const auto& item : menu_) {
        if (item.kind == MenuItem::Kind::Text && item.text == text && dynamic_cast<Button*>(item.entry)) {
            choose(item.command);
            return;
        }
    }
}

int Tray::run() {
    while (!exited_) {
        char byte = 0;
        const ssize_t count = read(wake_read_, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        if (byte == kQuit) break;
        if (byte == SIGINT || byte == SIGTERM) chooseButtonLabelled("Exit");
        if (byte == SIGHUP) chooseButtonLabelled("Restart");
    }
    return 0;
}

void Tray::exit() {
    if (exited_) return;
    // Set before the write: if the pipe is full, the bytes already in it wake run(), which then
    // sees the flag.
    exited_ = true;
    const int descriptor = wake_write.load();
    if (descriptor >= 0) {
        [[maybe_unused]] ssize_t ignored = write(descriptor, &kQuit, 1);
    }
}

}  // namespace Tray

