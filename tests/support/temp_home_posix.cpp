/*
 * Points HOME and XDG_DATA_HOME at a new scratch folder in the constructor and puts the old values
 * back in the destructor before deleting that folder.
 */
#include "temp_home.h"

#include <cstdlib>

namespace quorbal::Testing {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

TempHome::TempHome() : path_(makeScratchFolder("sightra-home-")) {
    // Read before setenv replaces them; a variable that was unset is kept as nullopt, so the
    // destructor can unset it again.
    previous_ = {{"HOME", variable("HOME")}, {"XDG_DATA_HOME", variable("XDG_DATA_HOME")}};
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
}

TempHome::~TempHome() {
    for (const Previous& previous : previous_) {
        if (previous.value) {
            setenv(previous.name.c_str(), previous.value->c_str(), 1);
        } else {
            unsetenv(previous.name.c_str());
        }
    }
    removeTree(path_);
}

}  // namespace quorbal::Testing
