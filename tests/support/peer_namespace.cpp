/*
 * Builds a second network namespace with the ip command and links it to the current one by a pair
 * of virtual interfaces. The constructor runs the commands in order and undoes them if one fails;
 * the destructor uses the same cleanup. Work is run inside on a short-lived thread, so the
 * caller's own thread never changes namespace.
 */
#include "peer_namespace.h"

#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace quorbal::Testing {
namespace {

bool succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void mustRun(const std::string& command) {
    if (!succeeds(command)) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string PeerNamespace::unavailableReason() {
    if (geteuid() != 0) return "making a network namespace needs root";
    if (!succeeds("ip -V")) return "the ip command (iproute2) is missing";
    return {};
}

PeerNamespace::PeerNamespace() {
    const std::string id = std::to_string(getpid());
    const std::string subnet = "10.213." + std::to_string(getpid() % 250) + ".";
    name_ = "sightra-peer-" + id;
    hostLink_ = "sgh" + id;  // link names have at most 15 characters
    peerLink_ = "sgp" + id;
    local_ = subnet + "1";
    peer_ = subnet + "2";
    const std::string inside = "ip netns exec " + name_ + " ";
    try {
        mustRun("ip netns add " + name_);
        mustRun("ip link add " + hostLink_ + " type veth peer name " + peerLink_);
        // The link has to move before it gets its address, since changing namespace drops the
        // addresses of an interface. From here on it is visible only inside, which is why its
        // later commands run there.
        mustRun("ip link set " + peerLink_ + " netns " + name_);
        mustRun("ip addr add " + local_ + "/30 dev " + hostLink_);
        mustRun("ip link set " + hostLink_ + " up");
        mustRun(inside + "ip addr add " + peer_ + "/30 dev " + peerLink_);
        mustRun(inside + "ip link set " + peerLink_ + " up");
        mustRun(inside + "ip link set lo up");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the cleanup must happen here.
        remove();
        throw;
    }
}

PeerNamespace::~PeerNamespace() {
    remove();
}

void PeerNamespace::remove() {
    // Deleting one end of the pair deletes both.
    succeeds("ip link del " + hostLink_);
    // Results are ignored because this also runs after a partial setup, when the link or the
    // namespace may not exist.
    succeeds("ip netns del " + name_);
}

void PeerNamespace::run(const std::function<void()>& work) const {
    std::exception_ptr failure;
    std::thread inside([&] {
        try {
            // setns moves only the calling thread: the rest of the test stays where it is.
            const int handle = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (handle < 0) throw std::runtime_error("cannot open the namespace " + name_);
            const int entered = setns(handle, CLONE_NEWNET);
            close(handle);
            if (entered != 0) throw std::runtime_error("cannot enter the namespace " + name_);
            work();
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is carried
            // over and thrown again in the caller after the join.
            failure = std::current_exception();
        }
    });
    inside.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorbal::Testing
