#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "fake_http_peer.h"
#include "fake_monitoring_catalogue.h"
#include "loopback_certificate.h"

namespace quorbal::Testing {

// One request as the monitoring stand-in received it.
struct ServiceRequest : RecordedRequest {
    std::uint16_t port = 0;  // local port that received it
    std::string rawQuery;  // text after '?', as sent
    std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
    MonitoringRoute route = MonitoringRoute::Unknown;
    bool developerPaths = false;  // "/realms/..." or "/v1/..." rather than "/auth/realms/..." or "/api/v1/..."
    std::string deviceId;  // decoded device segment of the per-device paths
    std::string taskId;  // decoded task segment of the task reports
    int answeredStatus = 0;

    std::string bearerToken() const;  // text after "Bearer " in Authorization; empty without one
    std::vector<std::pair<std::string, std::string>> form() const;  // decoded urlencoded body, in order
    std::string formField(const std::string& name) const;  // first match; empty if absent
};

struct TaskReport {
    std::string taskId;
    std::string kind;  // "confirm", "reject" or "error"
    std::string body;  // as sent
    int answeredStatus = 0;
};

// Stand-in for the cloud monitoring service and its OpenID Connect realm, on 127.0.0.1 unless
// Options::listenAddress; plain HTTP unless Options::tls.
//
// One-port layout (default): every path on one port. Two-port layout (developer mode of the agent:
// tokens to port P, everything else to 8081): the token port answers only the token endpoint and
// the service port only the rest; a request on the wrong port is recorded and answered 404.
// Both path layouts are served on either: "/auth/realms/Quorbal/protocol/openid-connect/token" and
// "/api/v1/..." as well as "/realms/Quorbal/protocol/openid-connect/token" and "/v1/...".
//
// Precedence for each request: the gate, a reply scripted with scriptNext, then an override, then
// the bearer check (when required), then the built-in behaviour. Every request is recorded, whatever
// the reply. Thread safe; the destructor cuts delays short and waits for the handlers in flight.
class FakeMonitoringService {
public:
    static constexpr std::uint16_t kDeveloperServicePort = 8081;
    using Responder = std::function<ScriptedReply(const ServiceRequest&)>;
    using Predicate = std::function<bool(const ServiceRequest&)>;

    struct Options {
        std::string clientSecret = "station-client-secret";
        std::int64_t expiresIn = 300;
        std::int64_t refreshExpiresIn = 1800;
        std::string deviceId = "station-1";  // seeded in the catalogue; device resources of other ids answer 404
        bool twoPorts = false;  // developer layout
        std::uint16_t servicePort = 0;  // second port of the developer layout; 0 picks a free one
        // A fixed service port (8081) may be held by another test process: wait this long for it.
        std::chrono::milliseconds portWait{120000};
        bool requireToken = true;  // device resources and catalogue answer 401 without a token it issued
        // HTTPS with a fresh self-signed certificate for the listening address: the agent's production
        // mode needs an "https://" address. Trust it through certificateFile() (e.g. SSL_CERT_FILE).
        bool tls = false;
        // An IPv4 address of this machine (or of a network namespace) for stations beyond loopback.
        std::string listenAddress = "127.0.0.1";
        int serverThreads = 8;  // per port
    };

    // Sees every request before anything else answers it, then its answer: a capacity limit or the
    // counters of a load tool. Both run on the server's threads, outside the service's lock.
    struct Gate {
        std::function<std::optional<ScriptedReply>(const ServiceRequest&)> admit;  // a reply turns it away
        std::function<void(const ServiceRequest&)> answered;  // answeredStatus is set
    };

    FakeMonitoringService();
    explicit FakeMonitoringService(Options options);
    ~FakeMonitoringService();
    FakeMonitoringService(const FakeMonitoringService&) = delete;
    FakeMonitoringService& operator=(const FakeMonitoringService&) = delete;

    std::uint16_t tokenPort() const { return tokenPort_; }
    std::uint16_t servicePort() const { return servicePort_; }  // equals tokenPort() in the one-port layout
    // The agent's service address, without the port (the port setting carries tokenPort()).
    std::string address() const { return (certificate_ ? "https://" : "http://") + options_.listenAddress; }
    std::string certificateFile() const { return certificate_ ? certificate_->certificateFile() : std::string(); }

    void setClientSecret(const std::string& secret);
    void setExpiresIn(std::int64_t seconds, std::int64_t refreshSeconds = 1800);
    void setRequireToken(bool required);
    void revokeTokens();  // every token issued so far becomes unknown, access and refresh alike
    std::vector<std::string> issuedAccessTokens() const;  // oldest first
    std::string lastAccessToken() const;  // empty before the first issue
    std::string lastRefreshToken() const;

    // A reply to script, e.g. reply(503) or reply(200, "null").
    static ScriptedReply reply(int status, const std::string& body = {},
                               const std::string& contentType = "application/json");
    // A token reply with freshly issued (hence valid) tokens, members in the realm's order. Each
    // override replaces a member's raw JSON value ("\"300\"" for a string), adds a member, or
    // removes it when the value is empty.
    std::string tokenBody(const std::map<std::string, std::string>& overrides = {});

    // The next `count` requests of the route get this reply (queued after earlier scripts).
    void scriptNext(MonitoringRoute route, ScriptedReply reply, int count = 1);
    // Every later request of the route gets this reply, until clearOverrides.
    void overrideRoute(MonitoringRoute route, ScriptedReply reply);
    void overrideRoute(MonitoringRoute route, Responder responder);
    void clearOverrides();  // also drops what scriptNext queued
    void setGate(Gate gate);  // before any request arrives
    int refusedConnections() const;  // turned away unanswered by a full waiting line, on every port

    // Task queue served by GET .../task: 204 when empty, else 200 with {"id","type","data"}.
    void enqueueTask(const std::string& id, const std::string& type, const std::string& dataJson = "{}");
    size_t tasksQueued() const;

    std::vector<ServiceRequest> requests() const;
    std::vector<ServiceRequest> requests(MonitoringRoute route) const;
    size_t requestCount(MonitoringRoute route) const;
    void clearRequests();
    // The first recorded request (already recorded or arriving within the timeout) that matches.
    std::optional<ServiceRequest> waitForRequest(const Predicate& predicate, std::chrono::milliseconds timeout) const;
    // True once at least `count` requests of the route were recorded.
    bool waitForCount(MonitoringRoute route, size_t count, std::chrono::milliseconds timeout) const;

    // Bodies of every recognition and attribute post, parsed with member order kept; null when the
    // body was not of the expected JSON kind. Answered status is in requests().
    std::vector<Poco::JSON::Object::Ptr> recognitions() const;
    std::vector<Poco::JSON::Array::Ptr> attributeLists() const;
    std::vector<TaskReport> reports() const;

    FakeMonitoringCatalogue& catalogue() { return catalogue_; }

private:
    ScriptedReply answer(const RecordedRequest& received, std::uint16_t port);
    ScriptedReply builtIn(const ServiceRequest& request);
    ScriptedReply token(const ServiceRequest& request);
    std::string issueTokens(const std::map<std::string, std::string>& overrides);  // mutex_ held
    bool tokenKnown(const std::string& bearer) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    Options options_;
    std::vector<ServiceRequest> requests_;
    std::map<MonitoringRoute, std::deque<ScriptedReply>> scripted_;
    std::map<MonitoringRoute, Responder> overrides_;
    Gate gate_;
    std::deque<std::string> tasks_;  // compact JSON task objects
    std::vector<std::string> accessTokens_;
    std::vector<std::string> refreshTokens_;
    std::set<std::string> validAccess_, validRefresh_;
    FakeMonitoringCatalogue catalogue_;
    std::unique_ptr<LoopbackCertificate> certificate_;
    std::uint16_t tokenPort_ = 0;
    std::uint16_t servicePort_ = 0;
    // Last: destroyed first, so no handler runs on the members above once they go.
    std::unique_ptr<FakeHttpPeer> servicePeer_;
    std::unique_ptr<FakeHttpPeer> tokenPeer_;
};

}  // namespace quorbal::Testing
