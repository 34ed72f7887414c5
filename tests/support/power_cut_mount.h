#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "child_process.h"

namespace quorbal::Testing {

// The power-cut file system (tools/power-cut-fs) mounted over a scratch backing folder for one test.
// Needs root, /dev/fuse and the tool's build; `unavailable()` says why not, empty when it can run.
class PowerCutMount {
public:
    static std::string unavailable();

    explicit PowerCutMount(unsigned seed = 1);
    ~PowerCutMount();
    PowerCutMount(const PowerCutMount&) = delete;
    PowerCutMount& operator=(const PowerCutMount&) = delete;

    const std::string& path() const { return mount_; }
    const std::string& backing() const { return backing_; }
    // One command of the tool ("cut", "torn", "pending"); its answer line.
    std::string command(const std::string& line) const;
    // The power goes: `victim` (0 for none) is killed at the instant the unsynced state is dropped.
    std::string cut(pid_t victim = 0, bool torn = false) const;

private:
    std::string scratch_;
    std::string backing_;
    std::string mount_;
    std::string control_;
    std::unique_ptr<ChildProcess> tool_;
};

}  // namespace quorbal::Testing
