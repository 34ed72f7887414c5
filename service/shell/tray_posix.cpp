#include "tray.h"

#include <stdexcept>

#include "signal_wake.h"

namespace Tray {

struct Tray::Native {
    quorbal::Platform::SignalWake wake;
};

Tray::Tray(std::string identifier, Icon icon) : BaseTray(std::move(identifier), std::move(icon)) {
    try {
        native_ = std::make_unique<Native>();
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Failed to register tray icon");
    }
}

Tray::~Tray() = default;

void Tray::update() {
    buildMenu();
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
    using Event = quorbal::Platform::SignalWake::Event;
    while (!exited_) {
        const Event event = native_->wake.wait();
        if (event == Event::Quit || event == Event::Closed) break;
        chooseButtonLabelled(event == Event::Stop ? "Exit" : "Restart");
    }
    return 0;
}

void Tray::exit() {
    if (exited_) return;
    exited_ = true;
    native_->wake.quit();
}

}  // namespace Tray
