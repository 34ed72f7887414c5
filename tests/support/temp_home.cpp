/*
 * Gives tests scratch folders and small file helpers, and can point the process's home at such a
 * folder. The home object saves the old environment values, replaces them, and puts them back
 * before deleting its folder.
 */
#include "temp_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorbal::Testing {

std::string makeScratchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so the string ends up holding the real
    // folder name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    // The error code form does not throw on a file system error, which matters because destructors
    // call this.
    std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

TempHome::TempHome() : path_(makeScratchFolder("sightra-home-")) {
    if (const char* home = std::getenv("HOME")) previous_home_ = home;
    if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
        // This flag tells an unset variable from an empty one, so that the destructor can unset it
        // again.
        had_xdg_ = true;
        previous_xdg_ = xdg;
    }
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
}

TempHome::~TempHome() {
    setenv("HOME", previous_home_.c_str(), 1);
    if (had_xdg_) {
        setenv("XDG_DATA_HOME", previous_xdg_.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    removeTree(path_);
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    // A folder that cannot be opened gives an empty list. The order of the names is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) names.push_back(entry.path().filename());
    return names;
}

}  // namespace quorbal::Testing
