#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Poco::Net {
class StreamSocket;
}

namespace quorbal::Engine::REST {

// Ends the calls a thread makes through any client once the thread's owner stops it: a connection in
// use is shut down, so a peer that takes a request and never answers no longer holds the stop for the
// whole time-out, and no call of that thread starts afterwards. Calls of other threads on the same
// clients go on. Thread safe.
class CallAbort {
public:
    // Binds the abort to the calling thread for the object's life.
    class Binding {
    public:
        explicit Binding(std::shared_ptr<CallAbort> abort);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        std::shared_ptr<CallAbort> abort_;
        CallAbort* previous_;
    };
    // The abort bound to the calling thread, alive while its binding is; null when none is.
    static CallAbort* current();

    CallAbort();
    ~CallAbort();
    CallAbort(const CallAbort&) = delete;
    CallAbort& operator=(const CallAbort&) = delete;

    void abort();

    // Keeps the socket to shut down at an abort until the returned mark is released. The socket
    // must already have its descriptor (created, not yet connected): an abort between the two would
    // otherwise find nothing to shut down. Throws Poco::Net::NetException once aborted.
    std::uint64_t watch(const Poco::Net::StreamSocket& socket);
    void release(std::uint64_t mark);

private:
    std::mutex mutex_;
    bool aborted_ = false;
    std::uint64_t next_mark_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Poco::Net::StreamSocket>> sockets_;
};

// A socket watched for the length of one call.
class WatchedCall {
public:
    WatchedCall(CallAbort* abort, const Poco::Net::StreamSocket& socket);
    ~WatchedCall();
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

private:
    CallAbort* abort_;
    std::uint64_t mark_ = 0;
};

}  // namespace quorbal::Engine::REST
