#include "temp_home.h"

#include <windows.h>
#include <shlobj.h>

#include <stdexcept>

namespace quorbal::Testing {
namespace {

// Where the user's shell folders are named; what SHSetFolderPath writes (Wine lacks that call).
const char* const kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// The user's shell folders the agent reads, with the folder each gets inside the scratch home.
struct ShellFolder {
    const char* value;
    int csidl;
    const char* inHome;
};
const ShellFolder kFolders[] = {
    {"AppData", CSIDL_APPDATA, "\\AppData\\Roaming"},
    {"Personal", CSIDL_PERSONAL, "\\Documents"},
};

std::optional<std::string> shellFolder(int csidl) {
    char path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::nullopt;
    return std::string(path);
}

// The value as stored (unexpanded); none when it is absent.
std::optional<std::string> storedValue(const char* name) {
    char data[1024] = {};
    DWORD size = sizeof(data) - 1;
    if (RegGetValueA(HKEY_CURRENT_USER, kShellFolders, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                     RRF_NOEXPAND, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::string(data);
}

bool store(const char* name, const std::optional<std::string>& value) {
    if (!value) return RegDeleteKeyValueA(HKEY_CURRENT_USER, kShellFolders, name) == ERROR_SUCCESS;
    return RegSetKeyValueA(HKEY_CURRENT_USER, kShellFolders, name, REG_EXPAND_SZ, value->c_str(),
                           static_cast<DWORD>(value->size() + 1)) == ERROR_SUCCESS;
}

}  // namespace

TempHome::TempHome() : path_(makeScratchFolder("sightra-home-")) {
    for (const ShellFolder& folder : kFolders) {
        previous_.push_back({folder.value, storedValue(folder.value)});
        const std::string inHome = path_ + folder.inHome;
        if (SHCreateDirectoryExA(nullptr, inHome.c_str(), nullptr) != ERROR_SUCCESS || !store(folder.value, inHome) ||
            shellFolder(folder.csidl) != inHome) {
            throw std::runtime_error(std::string("cannot point the shell folder ") + folder.value + " into " + path_);
        }
    }
}

TempHome::~TempHome() {
    for (const Previous& previous : previous_) store(previous.name.c_str(), previous.value);
    removeTree(path_);
}

}  // namespace quorbal::Testing
