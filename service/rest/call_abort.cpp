#include "call_abort.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

namespace quorbal::Engine::REST {
namespace {

// A plain pointer: a thread-local with a destructor would need clean-up at every thread's exit.
thread_local CallAbort* bound_abort = nullptr;

}  // namespace

CallAbort::Binding::Binding(std::shared_ptr<CallAbort> abort) : abort_(std::move(abort)), previous_(bound_abort) {
    bound_abort = abort_.get();
}

CallAbort::Binding::~Binding() {
    bound_abort = previous_;
}

CallAbort* CallAbort::current() {
    return bound_abort;
}

CallAbort::CallAbort() = default;
CallAbort::~CallAbort() = default;

void CallAbort::abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    for (auto& [mark, socket] : sockets_) {
        // Wakes a connect, send or receive waiting on it; the call then fails as a cut connection.
        try {
            socket->shutdown();
        } catch (const Poco::Exception&) {
            // Not connected yet, or already gone: its call sees the abort before or after.
        }
    }
}

std::uint64_t CallAbort::watch(const Poco::Net::StreamSocket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (aborted_) throw Poco::Net::NetException("call aborted: the client's owner is stopping");
    const std::uint64_t mark = ++next_mark_;
    sockets_.emplace(mark, std::make_unique<Poco::Net::StreamSocket>(socket));
    return mark;
}

void CallAbort::release(std::uint64_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.erase(mark);
}

WatchedCall::WatchedCall(CallAbort* abort, const Poco::Net::StreamSocket& socket) : abort_(abort) {
    if (abort_) mark_ = abort_->watch(socket);
}

WatchedCall::~WatchedCall() {
    if (abort_) abort_->release(mark_);
}

}  // namespace quorbal::Engine::REST
