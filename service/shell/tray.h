#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tray {

class BaseTray;

// What came of asking the trays of other processes to exit.
struct ExitRequest {
    bool possible = true;  // false where trays take no requests from other processes
    int asked = 0;         // processes whose tray was asked to choose its Exit
    int ended = 0;         // of those, the ones that ended within the wait
};
// Asks every tray with this identifier in the session, other than this process's own, to choose
// its "Exit" as its menu would, and waits up to `patience` for their processes to end. On Windows
// the trays are found by their window class; elsewhere the service manager stops the agent.
ExitRequest askRunningToExit(const std::string& identifier, std::chrono::milliseconds patience);

// The bytes of the icon file; null when the file could not be read.
using Icon = std::shared_ptr<const std::vector<char>>;
Icon loadIcon(const std::string& path);

class TrayEntry {
public:
    explicit TrayEntry(std::string text) : text_(std::move(text)) {}
    virtual ~TrayEntry() = default;

    const std::string& getText() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    bool isDisabled() const { return disabled_; }
    void setDisabled(bool disabled) { disabled_ = disabled; }
    BaseTray* getParent() const { return parent_; }
    void setParent(BaseTray* parent) { parent_ = parent; }

protected:
    std::string text_;
    bool disabled_ = false;
    BaseTray* parent_ = nullptr;
};

// Shown, never chosen.
class Label : public TrayEntry {
public:
    explicit Label(std::string text) : TrayEntry(std::move(text)) {}
};

class Separator : public TrayEntry {
public:
    Separator() : TrayEntry("") {}
};

class Button : public TrayEntry {
public:
    Button(std::string text, std::function<void()> callback)
        : TrayEntry(std::move(text)), callback_(std::move(callback)) {}
    void clicked() const {
        if (callback_) callback_();
    }

private:
    std::function<void()> callback_;
};

class BaseTray {
public:
    BaseTray(std::string identifier, Icon icon)
        : icon_(std::move(icon)), identifier_(std::move(identifier)) {}
    virtual ~BaseTray() = default;
    BaseTray(const BaseTray&) = delete;
    BaseTray& operator=(const BaseTray&) = delete;

    template <typename Entry>
    std::shared_ptr<Entry> addEntry(const Entry& entry) {
        auto stored = std::make_shared<Entry>(entry);
        stored->setParent(this);
        entries_.push_back(stored);
        update();
        return stored;
    }

    virtual int run() = 0;
    virtual void exit() = 0;
    virtual void update() = 0;

    const std::string& identifier() const { return identifier_; }
    const Icon& icon() const { return icon_; }

protected:
    Icon icon_;
    std::string identifier_;
    std::vector<std::shared_ptr<TrayEntry>> entries_;
};

// One item of the built menu.
struct MenuItem {
    enum class Kind { Text, Separator };
    int command = 0;  // unique for the life of the process
    Kind kind = Kind::Text;
    std::string text;
    bool enabled = true;
    TrayEntry* entry = nullptr;
};

// On Windows: a hidden window owning the notification icon and its popup menu; `run` is the
// window's message loop. Without a desktop shell the tray has no window: `run` waits for `exit`,
// SIGINT and SIGTERM choose the button labelled "Exit", SIGHUP the one labelled "Restart".
class Tray : public BaseTray {
public:
    Tray(std::string identifier, Icon icon);
    ~Tray() override;

    int run() override;
    void exit() override;
    void update() override;

    // Runs what choosing the menu item would run; nothing for labels, separators and unknown commands.
    void choose(int command);
    // The text shown when the pointer rests on the icon (Windows; nothing elsewhere). It starts as the
    // identifier.
    void setTooltip(const std::string& text);
    // While `run` waits, calls `tick` on the main thread every `interval`; a zero interval: never.
    void setTick(std::chrono::milliseconds interval, std::function<void()> tick);
    const std::vector<MenuItem>& menu() const { return menu_; }

private:
    struct Native;  // what the system keeps for the icon, the menu and the loop

    void buildMenu();
    void chooseButtonLabelled(const std::string& text);

    std::vector<MenuItem> menu_;
    std::unique_ptr<Native> native_;
    bool exited_ = false;
    std::chrono::milliseconds tick_interval_{0};
    std::function<void()> tick_;
};

}  // namespace Tray
