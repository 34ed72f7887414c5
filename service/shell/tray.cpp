/*
 * Runs the tray as a menu without a window: entries are turned into menu items, and signals choose
 * among them by label. Each update rebuilds the items with new command numbers, and a choice looks
 * its number up in the current list. The loop alternates between due ticks and waiting on the wake
 * object, until exit sets the flag and wakes it.
 */
#include "tray.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "signal_wake.h"

namespace Tray {
namespace {

// Counts every menu item ever built; the new value is the item's command identifier.
std::atomic<int> menu_item_counter{0};

}  // namespace

Icon loadIcon(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return nullptr;
    // Read as raw bytes; an empty file gives null just as an unreadable one does.
    auto bytes = std::make_shared<std::vector<char>>(std::istreambuf_iterator<char>(file),
                                                     std::istreambuf_iterator<char>());
    if (bytes->empty()) return nullptr;
    return bytes;
}

Tray::Tray(std::string identifier, Icon icon) : BaseTray(std::move(identifier), std::move(icon)) {
    try {
        wake_ = std::make_unique<quorbal::Platform::SignalWake>();
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Failed to register tray icon");
    }
}

Tray::~Tray() = default;

void Tray::update() {
    // Items copy the text and the disabled state, so a change to an entry shows only after the
    // next update. The entry pointers are borrowed from entries_, which keeps them alive.
    menu_.clear();
    for (const auto& entry : entries_) {
        MenuItem item;
        // Numbers are not reused across rebuilds: adding three entries to the first tray builds 1,
        // then 2 and 3, then 4 to 6. A number from an older menu therefore matches nothing.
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
        // Nothing touches the item after the click, as the callback may add an entry and so
        // rebuild menu_ under this loop.
        if (const auto* button = dynamic_cast<const Button*>(item.entry)) button->clicked();
        return;
    }
}

void Tray::chooseButtonLabelled(const std::string& text) {
    for (const auto& item : menu_) {
        if (item.kind == MenuItem::Kind::Text && item.text == text && dynamic_cast<Button*>(item.entry)) {
            // Goes through choose, so a disabled button stays without effect here too.
            choose(item.command);
            return;
        }
    }
}

void Tray::setTick(std::chrono::milliseconds interval, std::function<void()> tick) {
    tick_interval_ = interval;
    tick_ = std::move(tick);
}

int Tray::run() {
    using Event = quorbal::Platform::SignalWake::Event;
    using Steady = std::chrono::steady_clock;
    // Decided once, so setTick has to come before run to start ticking.
    const bool ticking = tick_interval_.count() > 0 && tick_;
    Steady::time_point nextTick = Steady::now() + tick_interval_;
    while (!exited_) {
        if (ticking && Steady::now() >= nextTick) {
            tick_();
            // Counted from the due time, not from the end of the tick: with a 1000 ms interval, a
            // tick that takes 300 ms does not delay the next one.
            nextTick += tick_interval_;
            // A long pause (a suspended machine) does not owe the ticks it missed.
            if (nextTick < Steady::now()) nextTick = Steady::now() + tick_interval_;
            continue;
        }
        const Event event = ticking ? wake_->wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          nextTick - Steady::now()))
                                    : wake_->wait();
        if (event == Event::Timeout) continue;
        if (event == Event::Quit || event == Event::Closed) break;
        chooseButtonLabelled(event == Event::Stop ? "Exit" : "Restart");
    }
    return 0;
}

void Tray::exit() {
    if (exited_) return;
    // Set before the wake, so the loop also ends when exit is called from a tick or a button, or
    // before run.
    exited_ = true;
    wake_->quit();
}

}  // namespace Tray
