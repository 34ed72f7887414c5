/*
 * Plays the monitoring service over one or two HTTP peers, with token issue, device resources and
 * a catalogue behind them. Each received request is classified by method and path, offered to an
 * optional gate, then answered by the first match among a port check, a queued scripted reply, an
 * override and the built-in behaviour. It is then recorded, which wakes the waiting test methods.
 * Peer threads and test threads share the options, tokens, tasks, scripts and request log under
 * one mutex; gate callbacks and override responders run without it.
 */
#include "fake_monitoring_service.h"

#include <algorithm>
#include <random>
#include <thread>
#include <sstream>

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

namespace quorbal::Testing {
namespace {

// Compared segment by segment and in full, so a longer path or a trailing slash does not match.
const std::vector<std::string> kRealmTokenPath = {"realms", "Quorbal", "protocol", "openid-connect", "token"};

Poco::Dynamic::Var parseJson(const std::string& text) {
    try {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        return parser.parse(text);
    } catch (const Poco::Exception&) {
        return {};
    }
}

template <typename Json>
typename Json::Ptr parseAs(const std::string& text) {
    const Poco::Dynamic::Var value = parseJson(text);
    // The stored type has to be exactly the wanted pointer type. Asking for an array when the text
    // holds an object gives null, just as malformed text does.
    if (value.type() != typeid(typename Json::Ptr)) return nullptr;
    return value.extract<typename Json::Ptr>();
}

std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// A text with a broken escape such as "a%2" comes back unchanged. Plus signs become spaces only
// for form data; in a path segment a "+" is an ordinary character.
std::string decoded(const std::string& text, bool plusAsSpace = false) {
    std::string result;
    try {
        Poco::URI::decode(text, result, plusAsSpace);
    } catch (const Poco::Exception&) {
        return text;
    }
    return result;
}

// Keeps empty segments: "/v1/stores/" gives "v1", "stores" and "", so a trailing slash makes a
// different route. Nothing is decoded here, so a "%2F" in the path does not split a segment.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    size_t start = 1;  // after the leading '/'
    while (start <= path.size()) {
        // Clamping npos to the path length lets the last segment take the same steps; start then
        // becomes size + 1, which ends the loop.
        const size_t end = std::min(path.find('/', start), path.size());
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

ScriptedReply jsonReply(int status, const std::string& body) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

ScriptedReply messageReply(int status, const std::string& message) {
    Poco::JSON::Object body(Poco::JSON_PRESERVE_KEY_ORDER);
    body.set("message", message);
    return jsonReply(status, compact(body));
}

// Keycloak's error shape: {"error": ..., "error_description": ...}.
ScriptedReply realmError(int status, const std::string& error, const std::string& description) {
    Poco::JSON::Object body(Poco::JSON_PRESERVE_KEY_ORDER);
    body.set("error", error);
    body.set("error_description", description);
    return jsonReply(status, compact(body));
}

bool startsWith(const std::string& text, const std::string& prefix) {
    // For a text shorter than the prefix, compare sees only what is there and reports a
    // difference, so no length check is needed. The match is case-sensitive.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isStringMember(const Poco::JSON::Object::Ptr& object, const std::string& name) {
    return object->has(name) && object->get(name).isString();
}

std::string randomToken() {
    static std::mt19937_64 generator{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdef";
    std::string token;
    // Four 64-bit numbers of 16 hex digits each make a token of 64 characters, none of which needs
    // escaping in JSON or in a header.
    for (int i = 0; i < 4; ++i) {
        std::uint64_t bits = generator();
        for (int digit = 0; digit < 16; ++digit, bits >>= 4) token += kDigits[bits & 0xF];
    }
    return token;
}

// Fills route, layout and the id segments from the path and method.
void classify(ServiceRequest& request) {
    // Example: GET /api/v1/devices/7/task leaves rest = {"devices", "7", "task"}, which sets
    // deviceId to "7" and the route to GetTask. The method is part of each match below the prefix,
    // so a known path with another method leaves the route as it was.
    std::vector<std::string> segments = segmentsOf(request.path);
    const std::vector<std::string> productionToken = [] {
        std::vector<std::string> path{"auth"};
        path.insert(path.end(), kRealmTokenPath.begin(), kRealmTokenPath.end());
        return path;
    }();
    // The method is not looked at here; the token handler answers other methods itself with 405.
    if (segments == kRealmTokenPath || segments == productionToken) {
        request.route = MonitoringRoute::Token;
        request.developerPaths = segments == kRealmTokenPath;
        return;
    }
    // Counts the prefix segments to drop: two for "api/v1", one for the bare "v1" of the developer
    // layout.
    size_t at = 0;
    if (segments.size() >= 2 && segments[0] == "api" && segments[1] == "v1") {
        at = 2;
    } else if (!segments.empty() && segments[0] == "v1") {
        at = 1;
        request.developerPaths = true;
    } else {
        return;
    }
    const std::vector<std::string> rest(segments.begin() + static_cast<long>(at), segments.end());
    const std::string& method = request.method;
    using R = MonitoringRoute;
    auto set = [&request](R route) { request.route = route; };
    if (rest.size() == 1 && rest[0] == "stores" && method == "GET") return set(R::Stores);
    if (rest.size() == 2 && rest[0] == "stores" && method == "GET") {
        if (rest[1] == "types") return set(R::StoreTypes);
        if (rest[1] == "departments") return set(R::StoreDepartments);
        if (rest[1] == "regions") return set(R::StoreRegions);
        return;
    }
    if (rest.empty() || rest[0] != "devices") return;
    if (rest.size() == 1) {
        if (method == "GET") return set(R::DeviceList);
        if (method == "POST") return set(R::CreateDevice);
        return;
    }
    if (rest.size() == 2) {
        // These fixed names have to be tested before the segment is read as a device id; otherwise
        // GET devices/models would ask for a device called "models". With a method not listed here
        // the segment is still taken as an id.
        if (method == "POST" && rest[1] == "data") return set(R::DeviceAttributesList);
        if (method == "GET" && rest[1] == "models") return set(R::DeviceModels);
        if (method == "POST" && rest[1] == "models") return set(R::CreateDeviceModel);
    }
    // Set before the route is known, because the matches below return at once. If none fits, the
    // end of the function clears it again.
    request.deviceId = decoded(rest[1]);
    if (rest.size() == 2) {
        if (method == "GET") return set(R::DeviceInfo);
        if (method == "PATCH") return set(R::UpdateDevice);
        if (method == "DELETE") return set(R::DeleteDevice);
    } else if (rest.size() == 3) {
        if (rest[2] == "attributes" && method == "POST") return set(R::PostAttributes);
        if (rest[2] == "attributes" && method == "GET") return set(R::DeviceAttributes);
        if (rest[2] == "recognition" && method == "POST") return set(R::PostRecognition);
        if (rest[2] == "task" && method == "GET") return set(R::GetTask);
    } else if (rest.size() == 5 && rest[2] == "tasks" && method == "POST") {
        request.taskId = decoded(rest[3]);
        if (rest[4] == "confirm") return set(R::ConfirmTask);
        if (rest[4] == "reject") return set(R::RejectTask);
        if (rest[4] == "error") return set(R::ReportTaskError);
    }
    // Reached only when nothing matched, so an unrecognized request is recorded without ids that
    // might look like a real device or task.
    request.deviceId.clear();
    request.taskId.clear();
}

// Decides whether builtIn answers a route itself or hands it to the catalogue. Posting attributes
// belongs here, while reading them with GET on the same path is a catalogue route.
bool isDeviceResource(MonitoringRoute route) {
    switch (route) {
        case MonitoringRoute::PostAttributes:
        case MonitoringRoute::PostRecognition:
        case MonitoringRoute::GetTask:
        case MonitoringRoute::ConfirmTask:
        case MonitoringRoute::RejectTask:
        case MonitoringRoute::ReportTaskError: return true;
        default: return false;
    }
}

}  // namespace

// The scheme has to be written exactly "Bearer " (7 characters). Any other header, or none, gives
// an empty string, which tokenKnown never accepts.
std::string ServiceRequest::bearerToken() const {
    const std::string value = header("Authorization");
    return startsWith(value, "Bearer ") ? value.substr(7) : std::string();
}

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" stays inside its value.
// "a=b=c" gives the value "b=c", "flag" gives an empty value, and the empty piece in "a=1&&b=2" is
// skipped. Repeated names are all kept, in order.
std::vector<std::pair<std::string, std::string>> ServiceRequest::form() const {
    std::vector<std::pair<std::string, std::string>> fields;
    std::istringstream pieces(body);
    std::string piece;
    while (std::getline(pieces, piece, '&')) {
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        const std::string name = piece.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
        fields.emplace_back(decoded(name, true), decoded(value, true));
    }
    return fields;
}

// Returns the first match and cannot tell an absent field from an empty one; the token handler
// uses its own lookup where that matters.
std::string ServiceRequest::formField(const std::string& name) const {
    for (const auto& field : form())
        if (field.first == name) return field.second;
    return {};
}

FakeMonitoringService::FakeMonitoringService() : FakeMonitoringService(Options{}) {}

// The seed id is read from options_, since the parameter has already been moved from. This
// requires options_ to be declared before catalogue_, because members are initialized in
// declaration order.
FakeMonitoringService::FakeMonitoringService(Options options)
    : options_(std::move(options)), catalogue_(options_.deviceId) {
    std::string certificateFile, keyFile;
    if (options_.tls) {
        const std::string& host = options_.listenAddress;
        // The certificate has to name the address that clients connect to. For the default
        // loopback address it also covers "localhost".
        certificate_ = std::make_unique<LoopbackCertificate>(
            host == "127.0.0.1" ? "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost" : "IP:" + host + ",DNS:" + host);
        certificateFile = certificate_->certificateFile();
        keyFile = certificate_->keyFile();
    }
    tokenPeer_ = std::make_unique<FakeHttpPeer>(0, certificateFile, keyFile, options_.listenAddress,
                                                options_.serverThreads);
    if (options_.twoPorts) {
        // A fixed service port may still be taken, so binding is retried every 100 ms until
        // portWait runs out, with at least one attempt. When port 0 was asked for there is no
        // particular port to wait for, and the exception goes straight to the caller.
        const auto deadline = std::chrono::steady_clock::now() + options_.portWait;
        while (!servicePeer_) {
            try {
                servicePeer_ = std::make_unique<FakeHttpPeer>(options_.servicePort, certificateFile, keyFile,
                                                              options_.listenAddress, options_.serverThreads);
            } catch (const Poco::Net::NetException&) {
                if (options_.servicePort == 0 || std::chrono::steady_clock::now() >= deadline) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    // Both ports have to be known before the handlers below are installed, because answer compares
    // the receiving port with tokenPort_. With a single peer the two values are equal.
    tokenPort_ = tokenPeer_->port();
    servicePort_ = servicePeer_ ? servicePeer_->port() : tokenPort_;
    for (FakeHttpPeer* peer : {tokenPeer_.get(), servicePeer_.get()}) {
        if (!peer) continue;
        const std::uint16_t port = peer->port();
        // The port is captured by value so that each peer's handler reports where the request came
        // in. The captured this is why the destructor stops the peers first.
        peer->setDefault([this, port](const RecordedRequest& received) { return answer(received, port); });
    }
}

FakeMonitoringService::~FakeMonitoringService() {
    // Stop the servers before any member they use goes away.
    tokenPeer_.reset();
    servicePeer_.reset();
}

// Applies from the next token request on. Tokens already issued stay valid until revokeTokens.
void FakeMonitoringService::setClientSecret(const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.clientSecret = secret;
}

// Changes only the numbers reported in later token bodies. Nothing here expires a token by the
// clock; a test calls revokeTokens for that.
void FakeMonitoringService::setExpiresIn(std::int64_t seconds, std::int64_t refreshSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.expiresIn = seconds;
    options_.refreshExpiresIn = refreshSeconds;
}

void FakeMonitoringService::setRequireToken(bool required) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.requireToken = required;
}

// Empties only the sets used for checking. The history behind issuedAccessTokens and
// lastAccessToken stays, so a test can still compare old tokens with new ones.
void FakeMonitoringService::revokeTokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    validAccess_.clear();
    validRefresh_.clear();
}

std::vector<std::string> FakeMonitoringService::issuedAccessTokens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accessTokens_;
}

std::string FakeMonitoringService::lastAccessToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accessTokens_.empty() ? std::string() : accessTokens_.back();
}

std::string FakeMonitoringService::lastRefreshToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshTokens_.empty() ? std::string() : refreshTokens_.back();
}

// Queues count copies behind those already waiting for the route. Each is used for one request and
// goes before any override; a count of zero or less queues nothing.
void FakeMonitoringService::scriptNext(MonitoringRoute route, ScriptedReply reply, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count; ++i) scripted_[route].push_back(reply);
}

void FakeMonitoringService::overrideRoute(MonitoringRoute route, ScriptedReply reply) {
    overrideRoute(route, [reply](const ServiceRequest&) { return reply; });
}

// Replaces an earlier override for the route and stays in force until clearOverrides. The
// responder can run on several peer threads at once, so it has to guard its own state.
void FakeMonitoringService::overrideRoute(MonitoringRoute route, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[route] = std::move(responder);
}

// Removes the queued scripts as well as the overrides. The gate, the tasks, the tokens and the
// request log are left alone.
void FakeMonitoringService::clearOverrides() {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.clear();
    scripted_.clear();
}

// Each request works on its own copy of the gate, so one already under way finishes with the
// callbacks it started with.
void FakeMonitoringService::setGate(Gate gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
}

int FakeMonitoringService::refusedConnections() const {
    return tokenPeer_->refusedConnections() + (servicePeer_ ? servicePeer_->refusedConnections() : 0);
}

// Bad data throws before the lock is taken and leaves the queue unchanged. The data is set as a
// parsed object so that it nests in the task instead of becoming a quoted string.
void FakeMonitoringService::enqueueTask(const std::string& id, const std::string& type, const std::string& dataJson) {
    const Poco::JSON::Object::Ptr data = parseAs<Poco::JSON::Object>(dataJson);
    if (!data) throw std::invalid_argument("task data must be a JSON object: " + dataJson);
    Poco::JSON::Object task(Poco::JSON_PRESERVE_KEY_ORDER);
    task.set("id", id);
    task.set("type", type);
    task.set("data", data);
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(compact(task));
}

size_t FakeMonitoringService::tasksQueued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

std::vector<ServiceRequest> FakeMonitoringService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<ServiceRequest> FakeMonitoringService::requests(MonitoringRoute route) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ServiceRequest> matching;
    for (const auto& request : requests_)
        if (request.route == route) matching.push_back(request);
    return matching;
}

size_t FakeMonitoringService::requestCount(MonitoringRoute route) const {
    // Works on the copy made by requests, which takes the lock; locking here as well would
    // deadlock.
    return requests(route).size();
}

void FakeMonitoringService::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Requests recorded before the call count too, and the first match in recording order is returned,
// or nothing on timeout. The predicate runs with the mutex held, so it must not call back into
// this service.
std::optional<ServiceRequest> FakeMonitoringService::waitForRequest(const Predicate& predicate,
                                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Kept across wake-ups so that each request is tested once. This relies on the log only
    // growing during the wait, so clearRequests must not run meanwhile.
    size_t checked = 0;
    std::optional<ServiceRequest> found;
    recorded_.wait_for(lock, timeout, [&] {
        for (; checked < requests_.size() && !found; ++checked)
            if (predicate(requests_[checked])) found = requests_[checked];
        return found.has_value();
    });
    return found;
}

// Counts the whole log again at each wake-up, earlier requests included. With two already
// recorded, a count of 3 waits for just one more; call clearRequests first to count from zero.
bool FakeMonitoringService::waitForCount(MonitoringRoute route, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return recorded_.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const auto& request : requests_) seen += request.route == route ? 1 : 0;
        return seen >= count;
    });
}

// Includes requests that were refused. A body that is not a JSON object gives a null pointer, so
// the positions still match requests(PostRecognition).
std::vector<Poco::JSON::Object::Ptr> FakeMonitoringService::recognitions() const {
    std::vector<Poco::JSON::Object::Ptr> bodies;
    for (const auto& request : requests(MonitoringRoute::PostRecognition))
        bodies.push_back(parseAs<Poco::JSON::Object>(request.body));
    return bodies;
}

std::vector<Poco::JSON::Array::Ptr> FakeMonitoringService::attributeLists() const {
    std::vector<Poco::JSON::Array::Ptr> lists;
    for (const auto& request : requests(MonitoringRoute::PostAttributes))
        lists.push_back(parseAs<Poco::JSON::Array>(request.body));
    return lists;
}

std::vector<TaskReport> FakeMonitoringService::reports() const {
    std::vector<TaskReport> found;
    for (const auto& request : requests()) {
        // A null kind marks the routes that are not task reports. Refused reports are kept, and
        // their answeredStatus tells them from accepted ones.
        const char* kind = request.route == MonitoringRoute::ConfirmTask       ? "confirm"
                           : request.route == MonitoringRoute::RejectTask      ? "reject"
                           : request.route == MonitoringRoute::ReportTaskError ? "error"
                                                                                : nullptr;
        if (kind) found.push_back({request.taskId, kind, request.body, request.answeredStatus});
    }
    return found;
}

// Runs on the peers' threads, possibly several at once. The mutex is taken three times for short
// spans: to copy the gate, to choose the reply and to record the request.
ScriptedReply FakeMonitoringService::answer(const RecordedRequest& received, std::uint16_t port) {
    ServiceRequest request;
    static_cast<RecordedRequest&>(request) = received;
    request.port = port;
    const size_t question = received.uri.find('?');
    if (question != std::string::npos) request.rawQuery = received.uri.substr(question + 1);
    try {
        for (const auto& pair : Poco::URI(received.uri).getQueryParameters()) request.query.push_back(pair);
    } catch (const Poco::Exception&) {
        // a query that does not decode stays in rawQuery only
    }
    classify(request);

    Gate gate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gate = gate_;
    }
    std::optional<ScriptedReply> turnedAway;
    // A reply from the gate ends the choice here, so a turned-away request uses up no scripted
    // reply, task or token. It is still recorded.
    if (gate.admit) turnedAway = gate.admit(request);

    ScriptedReply reply;
    Responder responder;
    if (turnedAway) {
        reply = *turnedAway;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool onTokenPort = port == tokenPort_;
        const bool tokenRoute = request.route == MonitoringRoute::Token;
        auto scripted = scripted_.find(request.route);
        auto overridden = overrides_.find(request.route);
        // With two ports, the token port serves only the token route and the other port everything
        // else. A stores request on the token port compares true with false and gets 404. Testing
        // this first keeps a misdirected request from using up a scripted reply.
        if (options_.twoPorts && onTokenPort != tokenRoute) {
            reply = messageReply(404, "Not Found");
        } else if (scripted != scripted_.end() && !scripted->second.empty()) {
            reply = scripted->second.front();
            scripted->second.pop_front();
        } else if (overridden != overrides_.end()) {
            // Only copied here and called after the lock is released.
            responder = overridden->second;
        } else {
            reply = builtIn(request);
        }
    }
    // Outside the lock: a responder may call back into the service.
    if (responder) reply = responder(request);

    // Status 0 in the log stands for a connection closed without a reply.
    request.answeredStatus = reply.hangUp ? 0 : reply.status;
    // Called before the request is logged, so a test woken by waitForRequest can rely on this
    // callback having finished.
    if (gate.answered) gate.answered(request);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before the reply goes back to the peer, so a client that has its response will
        // find the request in the log. The request is moved from and must not be used below.
        requests_.push_back(std::move(request));
    }
    // Wakes all waiters, since each may be waiting for a different request.
    recorded_.notify_all();
    return reply;
}

bool FakeMonitoringService::tokenKnown(const std::string& bearer) const {
    return !bearer.empty() && validAccess_.count(bearer) != 0;
}

// Expects the caller to hold the mutex. The order of the checks decides which error wins: a POST
// with neither a valid token nor a JSON content type gets 401, not 415.
ScriptedReply FakeMonitoringService::builtIn(const ServiceRequest& request) {
    const MonitoringRoute route = request.route;
    if (route == MonitoringRoute::Unknown) return messageReply(404, "Not Found");
    if (route == MonitoringRoute::Token) return token(request);
    if (options_.requireToken && !tokenKnown(request.bearerToken())) {
        ScriptedReply reply = messageReply(401, "unauthorized");
        reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"Quorbal\"");
        return reply;
    }
    const bool sendsJson = request.method == "POST" || request.method == "PATCH";
    // A prefix match, so "application/json; charset=utf-8" passes. GET and DELETE need no content
    // type.
    if (sendsJson && !startsWith(request.contentType, "application/json"))
        return messageReply(415, "Content type '" + request.contentType + "' not supported");
    // The catalogue locks its own mutex while this one is held. It never calls back into the
    // service, so the two are always taken in this order.
    if (!isDeviceResource(route)) return catalogue_.answer(route, request.deviceId, request.query, request.body);

    // An empty configured id accepts every device.
    if (!options_.deviceId.empty() && request.deviceId != options_.deviceId) return messageReply(404, "device not found");
    switch (route) {
        case MonitoringRoute::GetTask: {
            // Spelled out in full so that the 204 has an empty content type instead of the default
            // JSON one.
            if (tasks_.empty()) return ScriptedReply{204, {}, {}, {}, {}, 0, false};
            ScriptedReply reply = jsonReply(200, tasks_.front());
            // A task leaves the queue as it is handed out and is not offered again, whether or not
            // a report follows.
            tasks_.pop_front();
            return reply;
        }
        case MonitoringRoute::PostAttributes: {
            // The array is parsed only to check it; the text is stored as it was received.
            if (!parseAs<Poco::JSON::Array>(request.body)) return messageReply(400, "attributes must be a JSON array");
            catalogue_.setDeviceAttributes(request.deviceId, request.body);
            return jsonReply(200, "{}");
        }
        default: break;
    }
    // Recognition and the three task reports remain here, and each needs an object. The task id is
    // not compared with the tasks handed out.
    const Poco::JSON::Object::Ptr body = parseAs<Poco::JSON::Object>(request.body);
    if (!body) return messageReply(400, "the body must be a JSON object");
    if (route == MonitoringRoute::RejectTask && !isStringMember(body, "description"))
        return messageReply(400, "a rejection needs a string \"description\"");
    // "value" may be left out, but if present it has to be a string; a number or a null gets 400.
    if (route == MonitoringRoute::ReportTaskError &&
        (!isStringMember(body, "error") || !isStringMember(body, "description") ||
         (body->has("value") && !body->get("value").isString())))
        return messageReply(400, "an error report needs strings \"error\", \"description\" and an optional \"value\"");
    return jsonReply(200, "{}");
}

// The first failing check decides the error, so a wrong client id is reported before a wrong
// secret. Expects the caller to hold the mutex.
ScriptedReply FakeMonitoringService::token(const ServiceRequest& request) {
    if (request.method != "POST") return realmError(405, "invalid_request", "HTTP method not allowed");
    if (!startsWith(request.contentType, "application/x-www-form-urlencoded"))
        return realmError(400, "invalid_request", "Missing form parameter: grant_type");
    const auto form = request.form();
    // Returns an optional to tell an absent field from an empty one: without grant_type the
    // parameter is reported missing, while "grant_type=" is reported as unsupported.
    auto field = [&form](const std::string& name) -> std::optional<std::string> {
        for (const auto& entry : form)
            if (entry.first == name) return entry.second;
        return std::nullopt;
    };
    const auto grantType = field("grant_type");
    if (!grantType) return realmError(400, "invalid_request", "Missing form parameter: grant_type");
    if (*grantType != "client_credentials") return realmError(400, "unsupported_grant_type", "Unsupported grant_type");
    if (field("client_id").value_or("") != "device")
        return realmError(401, "invalid_client", "Invalid client or Invalid client credentials");
    if (field("client_secret").value_or("") != options_.clientSecret)
        return realmError(401, "unauthorized_client", "Invalid client or Invalid client credentials");
    const auto refresh = field("refresh_token");
    // The refresh token is optional and is not used up, so it can be sent again until
    // revokeTokens. Earlier access tokens stay valid as well.
    if (refresh && validRefresh_.count(*refresh) == 0) return realmError(400, "invalid_grant", "Invalid refresh token");

    return jsonReply(200, issueTokens({}));
}

// Expects the caller to hold the mutex. The new tokens are registered before the overrides apply,
// and these change only the text: after overriding "access_token", lastAccessToken differs from
// the token in the body.
std::string FakeMonitoringService::issueTokens(const std::map<std::string, std::string>& overrides) {
    const std::string accessToken = randomToken();
    const std::string refreshToken = randomToken();
    accessTokens_.push_back(accessToken);
    refreshTokens_.push_back(refreshToken);
    validAccess_.insert(accessToken);
    validRefresh_.insert(refreshToken);

    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    // Values are raw JSON, which is why strings are quoted here and numbers are not. A vector
    // keeps the members in this order.
    std::vector<std::pair<std::string, std::string>> members = {
        {"access_token", quoted(accessToken)},
        {"expires_in", std::to_string(options_.expiresIn)},
        {"refresh_expires_in", std::to_string(options_.refreshExpiresIn)},
        {"refresh_token", quoted(refreshToken)},
        {"token_type", quoted("Bearer")},
        {"session_state", quoted(Poco::UUIDGenerator::defaultGenerator().createRandom().toString())},
        {"scope", quoted("profile email")},
    };
    for (const auto& change : overrides) {
        auto member = std::find_if(members.begin(), members.end(),
                                   [&change](const auto& entry) { return entry.first == change.first; });
        // An unknown name is appended, an empty value removes the member, and any other value
        // replaces it as raw JSON. {"expires_in", "\"60\""} thus sends a string instead of a
        // number, and {"scope", ""} leaves the scope out.
        if (member == members.end()) {
            members.emplace_back(change);
        } else if (change.second.empty()) {
            members.erase(member);
        } else {
            member->second = change.second;
        }
    }
    std::string body = "{";
    // The body holds just "{" before the first member, so its size of 1 means no comma yet.
    for (const auto& member : members) body += (body.size() > 1 ? "," : "") + quoted(member.first) + ":" + member.second;
    return body + "}";
}

ScriptedReply FakeMonitoringService::reply(int status, const std::string& body, const std::string& contentType) {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = body;
    scripted.contentType = contentType;
    return scripted;
}

// Takes the lock that issueTokens needs. An override responder may call this, because it runs
// unlocked, but a waitForRequest predicate may not. The tokens count as issued even if the body is
// never sent.
std::string FakeMonitoringService::tokenBody(const std::map<std::string, std::string>& overrides) {
    std::lock_guard<std::mutex> lock(mutex_);
    return issueTokens(overrides);
}

}  // namespace quorbal::Testing
