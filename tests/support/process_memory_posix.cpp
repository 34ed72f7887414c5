/*
 * Reads memory and thread figures from Linux's /proc text files and resets the peak by writing to
 * one of them.
 */
#include "process_memory.h"

#include <fstream>
#include <sstream>
#include <string>

namespace quorbal::Testing {

ResidentMemory residentMemory(pid_t pid) {
    ResidentMemory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        // A line such as "VmRSS: 5120 kB" splits into the name with its colon and 5120. If the
        // file cannot be opened, the loop never runs and both fields stay -1.
        std::string name;
        long kib = 0;
        fields >> name >> kib;
        if (name == "VmRSS:") memory.currentKiB = kib;
        if (name == "VmHWM:") memory.peakKiB = kib;
    }
    return memory;
}

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

bool resetPeakMemory(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    // The flush forces the write now, so that a refusal by the kernel shows in the stream's state
    // below.
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace quorbal::Testing
