#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPServer;
}
namespace Poco {
class ThreadPool;
}

namespace quorbal::Testing {

struct RecordedRequest {
    std::string method;
    std::string uri;  // as received, with the query
    std::string path;  // without the query
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string header(const std::string& name) const;  // first match, case-insensitive; empty if absent
};

struct ScriptedReply {
    int status = 200;
    std::string reason;  // empty: the standard reason
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delayMs = 0;       // wait before answering
    bool hangUp = false;   // close the connection without any reply
};

// An HTTP server on 127.0.0.1 (or a given address) and a free port that answers from a table and
// records every request.
class FakeHttpPeer {
public:
    using Responder = std::function<ScriptedReply(const RecordedRequest&)>;

    // Port 0 picks a free port. With a certificate and key (PEM files) it speaks HTTPS. A peer for
    // many clients at once (a fleet) takes more handler threads; its waiting line grows with them.
    explicit FakeHttpPeer(std::uint16_t port = 0, const std::string& certificateFile = {},
                          const std::string& keyFile = {}, const std::string& address = "127.0.0.1",
                          int threads = 8);
    ~FakeHttpPeer();
    FakeHttpPeer(const FakeHttpPeer&) = delete;
    FakeHttpPeer& operator=(const FakeHttpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const;  // "http://<address>:<port>" ("https://..." when secure)
    // Connections turned away unanswered because every thread was busy and the waiting line full.
    int refusedConnections() const;

    // Replies for a method and path (no query); unknown requests get the default (404 by default).
    void on(const std::string& method, const std::string& path, ScriptedReply reply);
    void on(const std::string& method, const std::string& path, Responder responder);
    void setDefault(ScriptedReply reply);
    void setDefault(Responder responder);

    std::vector<RecordedRequest> requests() const;
    RecordedRequest lastRequest() const;  // throws when there was none
    size_t requestCount() const;
    void clearRequests();

    // Called on the peer's threads.
    ScriptedReply answer(const RecordedRequest& request);
    // Waits up to the given time; returns early when the peer is being destroyed.
    void pause(int milliseconds);

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Responder> routes_;
    Responder default_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    std::string address_;
    std::uint16_t port_ = 0;
    bool secure_ = false;
};

}  // namespace quorbal::Testing
