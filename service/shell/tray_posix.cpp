#include "tray.h"

#include <stdexcept>

#include "signal_wake.h"

namespace Tray {

struct Tray::Native {
    quorbal::Platform::SignalWake wake;
};

ExitRequest askRunningToExit(const std::string&, std::chrono::milliseconds) {
    ExitRequest request;
    request.possible = false;
    return request;
}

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

void Tray::setTooltip(const std::string&) {
    // No icon to rest on: the state goes to the log and the service manager instead.
}

int Tray::run() {
    using Event = quorbal::Platform::SignalWake::Event;
    using Steady = std::chrono::steady_clock;
    const bool ticking = tick_interval_.count() > 0 && tick_;
    Steady::time_point nextTick = Steady::now() + tick_interval_;
    while (!exited_) {
        const Steady::time_point now = Steady::now();
        if (ticking && now >= nextTick) {
            tick_();
            nextTick += tick_interval_;
            // A long pause (a suspended machine) does not owe the ticks it missed.
            if (nextTick < Steady::now()) nextTick = Steady::now() + tick_interval_;
            continue;
        }
        // Measured from the same instant as the check above: the wait is never negative (which would mean
        // no time-out at all), and rounded up it does not wake early only to wait again.
        const Event event = ticking ? native_->wake.wait(std::chrono::ceil<std::chrono::milliseconds>(nextTick - now))
                                    : native_->wake.wait();
        if (event == Event::Timeout) continue;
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
