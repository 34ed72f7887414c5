/*
 * Starts a program with posix_spawn and follows it by polling waitpid. Only waitForExit collects
 * the child; running() and the destructor go through it, and exit_code_ remembers the outcome for
 * later calls. waitForPort stands apart and polls a TCP port until something accepts.
 */
#include "child_process.h"

#include <csignal>
#include <cstring>
#include <map>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

extern char** environ;

namespace quorbal::Testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Keyed by name, so a later "HOME=/b" replaces "HOME=/a" instead of standing beside it.
        variables[text.substr(0, text.find('='))] = text;
    }
    for (const auto& text : environment) variables[text.substr(0, text.find('='))] = text;

    std::vector<std::string> envTexts;
    for (const auto& variable : variables) envTexts.push_back(variable.second);
    std::vector<char*> envp;
    // envp points into the strings of envTexts, so that vector must not change until the spawn is
    // done. The same holds for argv and argTexts.
    for (auto& text : envTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The child starts with SIGPIPE at its default, as from a shell, although the test process ignores it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
    const int started = posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (started != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
        // Collects the killed child, which would otherwise stay behind as a zombie.
        waitForExit(std::chrono::seconds(5));
    }
}

// To the main thread, which waits for the stop signals: under ThreadSanitizer a signal sent to the whole
// process may land on the sanitizer's own thread, which never runs the handler (the agent then never
// hears it).
void ChildProcess::signal(int number) const {
    // The main thread's id equals the process id, hence pid_ twice.
    syscall(SYS_tgkill, pid_, pid_, number);
}

bool ChildProcess::running() {
    if (exit_code_) return false;
    return !waitForExit(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    // A child can be collected only once; a second waitpid would fail.
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t result = waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            // Exit code 3 is stored as 3, death by SIGKILL as -9.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exit_code_;
        }
        // Tested after waitpid, so a zero timeout still looks once.
        if (result < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool waitForPort(unsigned short port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            Poco::Net::StreamSocket socket;
            // The limit is 200,000 microseconds, 0.2 s for each attempt, so the last one may run
            // past the deadline.
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(0, 200000));
            return true;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

}  // namespace quorbal::Testing
