#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorbal::Testing {

// A program started by a test; killed (SIGKILL) in the destructor if still running.
class ChildProcess {
public:
    // `environment` entries ("NAME=value") replace or extend the test's own environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The exit code once the process ended within the time, or nothing; -N when killed by signal N.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool running();

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Polls until a TCP connection to 127.0.0.1:port succeeds or the time runs out.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout);

}  // namespace quorbal::Testing
