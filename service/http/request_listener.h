#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>

#include "connection_guard.h"
#include "waiting_room.h"

namespace quorbal::Engine::Test {

// Serves HTTP on a listening socket. The thread that accepts a connection serves it itself, so a
// request that is there at accept never passes from thread to thread and no readiness poll precedes
// its read. One thread at a time waits for the next connection; the others with nothing to do wait
// to be handed work, the one idle last first. The pool grows with the load up to `maxThreads`, never
// past it, and shrinks back to `minThreads` once threads sit idle for the parameters' thread idle
// time. Connections beyond the busy threads wait in the socket's listen queue; while every thread is
// busy, connections kept idle after a reply are closed to make way for them. A connection that has
// sent nothing yet when it is accepted waits in a waiting room of up to `maxWaiting` connections, on
// no thread, until its first bytes arrive; then an idle thread serves it, the one waiting for
// connections if no other is idle and no other may start.
class RequestListener {
public:
    static constexpr std::size_t kMaxWaiting = 512;

    RequestListener(Poco::Net::ServerSocket socket, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                    Poco::Net::HTTPServerParams::Ptr params, ConnectionGuard& guard, int minThreads, int maxThreads,
                    std::size_t maxWaiting = kMaxWaiting);
    // Stops and waits for every thread, including those still serving a request.
    ~RequestListener();
    RequestListener(const RequestListener&) = delete;
    RequestListener& operator=(const RequestListener&) = delete;

    void start();
    // Stops accepting and returns; requests in progress run to their end on their threads.
    void stop();
    // Connections in the waiting room.
    std::size_t waiting() const { return room_->waiting(); }
    // Threads of the pool, busy or not.
    std::size_t threads() const;

private:
    struct Idle;

    void run(int id);
    // Null when woken, timed out or failed.
    std::unique_ptr<Poco::Net::StreamSocket> nextConnection(Poco::Net::SocketAddress& peer);
    // Hands the ready connections and the wait for the next one to idle threads, or starts threads
    // for them within the most, or wakes the waiting thread for a ready one.
    void dispatchLocked();
    void wakeWaiterLocked();
    bool spawnLocked();
    void reapLocked();
    void accepted(std::unique_ptr<Poco::Net::StreamSocket> socket, const Poco::Net::SocketAddress& peer);
    // From the waiting room: its bytes are there.
    void readyToRead(WaitingConnection connection);
    void serve(Poco::Net::StreamSocket& socket, std::unique_ptr<ConnectionGuard::Watch>& watch);
    // No thread is left for the next connection and no other may start.
    bool saturatedLocked() const;
    bool saturated();
    bool stopped();

    Poco::Net::ServerSocket socket_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
    Poco::Net::HTTPServerParams::Ptr params_;
    ConnectionGuard& guard_;
    const int minThreads_;
    const int maxThreads_;

    // Wakes the thread that waits for connections: it waits on both sockets at once.
    Poco::Net::DatagramSocket wake_;
    std::vector<std::intptr_t> arrivals_;  // the listening socket's descriptor and wake_'s

    mutable std::mutex mutex_;
    std::condition_variable gone_;  // a thread left threads_
    bool running_ = false;
    bool waiting_ = false;    // a thread waits for the next connection
    bool wakeSent_ = false;   // a wake-up for it is on its way or unread
    std::size_t pending_ = 0; // threads woken or started that are yet to look for work
    std::vector<Idle*> idle_; // threads with nothing to do, the one idle last at the back
    int nextId_ = 0;
    std::map<int, std::thread> threads_;
    std::vector<std::thread> finished_;  // threads that returned, to be joined
    std::deque<WaitingConnection> ready_;  // out of the waiting room, for the next free thread
    // Last: it hands connections to this listener until it is gone.
    std::unique_ptr<WaitingRoom> room_;
};

}  // namespace quorbal::Engine::Test
