#include "tray.h"

#include <atomic>
#include <fstream>
#include <iterator>

namespace Tray {
namespace {

// Counts every menu item ever built; the new value is the item's command identifier.
std::atomic<int> menu_item_counter{0};

}  // namespace

Icon loadIcon(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return nullptr;
    auto bytes = std::make_shared<std::vector<char>>(std::istreambuf_iterator<char>(file),
                                                     std::istreambuf_iterator<char>());
    if (bytes->empty()) return nullptr;
    return bytes;
}

void Tray::buildMenu() {
    menu_.clear();
    for (const auto& entry : entries_) {
        MenuItem item;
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

void Tray::setTick(std::chrono::milliseconds interval, std::function<void()> tick) {
    tick_interval_ = interval;
    tick_ = std::move(tick);
}

}  // namespace Tray
