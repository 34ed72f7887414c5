#pragma once

#include <functional>
#include <string>

namespace quorbal::Testing {

// A network namespace joined to this one by a veth pair, made by the test and removed with it. This
// side holds 10.213.<n>.1/30 and the namespace 10.213.<n>.2/30, <n> taken from the process id so
// that concurrent test processes do not meet. Nothing is routed beyond the pair.
class PeerNamespace {
public:
    // Why the machine cannot make one (not root, no `ip`), or empty when it can.
    static std::string unavailableReason();

    // Throws std::runtime_error when a step fails; what was made until then is removed.
    PeerNamespace();
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    const std::string& localAddress() const { return local_; }  // this side of the pair
    const std::string& peerAddress() const { return peer_; }    // inside the namespace

    // Runs `work` on a thread that has entered the namespace and waits for it; its sockets live there.
    void run(const std::function<void()>& work) const;

private:
    void remove();

    std::string name_;
    std::string hostLink_;
    std::string peerLink_;
    std::string local_;
    std::string peer_;
};

}  // namespace quorbal::Testing
