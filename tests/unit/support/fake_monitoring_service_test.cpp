/*
 * Exercises the in-process monitoring service that other tests can talk to, by sending it real
 * HTTP requests over loopback and comparing the replies with what the service recorded. Most tests
 * log in at the token port, then carry the issued bearer token to the device, catalogue and task
 * routes on the service port. Others replace replies by script or override, split the two ports,
 * wait for a port to be freed, serve over TLS, or destroy the service while a reply is pending.
 * The free functions at the top build the requests and parse the replies.
 */
#include "fake_monitoring_service.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>

#include "http_exchange.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;
using Route = MonitoringRoute;

// The default layout serves tokens under the /auth prefix; the two-port developer layout uses the
// path without it.
const std::string kTokenPath = "/auth/realms/Quorbal/protocol/openid-connect/token";
const std::string kDevTokenPath = "/realms/Quorbal/protocol/openid-connect/token";
const std::string kForm = "application/x-www-form-urlencoded";
// Three fields in a fixed order. Tests append "&refresh_token=..." to it, which makes that the
// fourth field.
const std::string kLogin = "grant_type=client_credentials&client_id=device&client_secret=station-client-secret";

// Writes the request as raw text, so a test decides exactly which headers are present: an empty
// contentType or bearer leaves its header out altogether. Content-Length is sent even for an empty
// body, and "Connection: close" asks the server to end the connection after its reply.
HttpReply send(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& contentType = {}, const std::string& bearer = {}, int timeoutSeconds = 30) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
    if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return rawExchange(port, request, timeoutSeconds);
}

// Throws when the text is not JSON or its top level is not an object, which fails the calling
// test.
Poco::JSON::Object::Ptr object(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Each call obtains a new token and so adds to issuedAccessTokens, which matters to tests that
// count them. A status other than 200 is reported but does not stop the function, so the parsing
// below may then throw.
std::string login(const FakeMonitoringService& service) {
    const HttpReply reply = send(service.tokenPort(), "POST", kTokenPath, kLogin, kForm);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return object(reply.body)->getValue<std::string>("access_token");
}

TEST(FakeMonitoringService, IssuesAndRefreshesKeycloakShapedTokens) {
    FakeMonitoringService::Options options;
    options.expiresIn = 120;
    FakeMonitoringService service(options);

    const HttpReply first = send(service.tokenPort(), "POST", kTokenPath, kLogin, kForm);
    ASSERT_EQ(first.status, 200) << first.body;
    const auto issued = object(first.body);
    // Five text members and two numeric ones, each checked below; a member added to the reply
    // would break this count.
    EXPECT_EQ(issued->size(), 7u);
    for (const char* name : {"access_token", "refresh_token", "token_type", "session_state", "scope"})
        EXPECT_TRUE(issued->get(name).isString()) << name;
    EXPECT_EQ(issued->getValue<std::int64_t>("expires_in"), 120);
    EXPECT_TRUE(issued->get("refresh_expires_in").isInteger());
    EXPECT_EQ(issued->getValue<std::string>("access_token"), service.lastAccessToken());

    // Refreshing repeats the whole login form, still with the client_credentials grant, and adds
    // the refresh token. The table in the next test shows the refresh_token grant itself being
    // refused.
    const std::string refreshForm = kLogin + "&refresh_token=" + issued->getValue<std::string>("refresh_token");
    const HttpReply refreshed = send(service.tokenPort(), "POST", kTokenPath, refreshForm, kForm);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_NE(object(refreshed.body)->getValue<std::string>("access_token"), issued->getValue<std::string>("access_token"));
    EXPECT_EQ(service.issuedAccessTokens().size(), 2u);

    const auto recorded = service.requests(Route::Token);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_FALSE(recorded[1].developerPaths);
    const auto form = recorded[1].form();
    ASSERT_EQ(form.size(), 4u);
    // Fields are kept in the order they were sent, so the appended refresh token is at index 3.
    EXPECT_EQ(form[3].first, "refresh_token");
    EXPECT_EQ(recorded[1].formField("client_secret"), "station-client-secret");
}

TEST(FakeMonitoringService, RefusesBadTokenRequestsTheWayTheRealmDoes) {
    FakeMonitoringService service;
    // Each row departs from the valid login in one respect, so the expected status and error name
    // can be tied to it.
    struct Row {
        const char* name;
        std::string body;
        std::string contentType;
        int status;
        std::string error;
    } rows[] = {
        {"wrong secret", "grant_type=client_credentials&client_id=device&client_secret=nope", kForm, 401,
         "unauthorized_client"},
        {"wrong client", "grant_type=client_credentials&client_id=other&client_secret=station-client-secret", kForm,
         401, "invalid_client"},
        {"refresh grant", "grant_type=refresh_token&client_id=device&client_secret=station-client-secret", kForm, 400,
         "unsupported_grant_type"},
        {"refresh token it never issued", kLogin + "&refresh_token=forged", kForm, 400, "invalid_grant"},
        {"json instead of a form", R"({"grant_type":"client_credentials"})", "application/json", 400,
         "invalid_request"},
    };
    for (const auto& row : rows) {
        const HttpReply reply = send(service.tokenPort(), "POST", kTokenPath, row.body, row.contentType);
        EXPECT_EQ(reply.status, row.status) << "case: " << row.name;
        EXPECT_EQ(object(reply.body)->getValue<std::string>("error"), row.error) << "case: " << row.name;
    }
    // None of the refused requests may have issued a token. This has to be checked before the
    // login below issues one.
    EXPECT_TRUE(service.issuedAccessTokens().empty());

    // A revoked refresh token is no longer accepted.
    login(service);
    // Read before the revocation, so that the form below carries a token the service did issue and
    // not merely an unknown one.
    const std::string refreshToken = service.lastRefreshToken();
    service.revokeTokens();
    EXPECT_EQ(send(service.tokenPort(), "POST", kTokenPath, kLogin + "&refresh_token=" + refreshToken, kForm).status, 400);
}

TEST(FakeMonitoringService, ScriptedRepliesComeFirstThenTheRealmAnswersAgain) {
    FakeMonitoringService service;
    // Replies queue up in the order they are scripted: this one is used for two requests, and the
    // mistyped body below for the third.
    service.scriptNext(Route::Token, FakeMonitoringService::reply(200), 2);
    // Starts from a normal token body and changes members by name. Values are raw JSON text, so
    // the inner quotes turn expires_in into a string; an empty value removes the member, and an
    // unknown name adds one.
    const std::string mistyped = service.tokenBody({{"expires_in", R"("300")"}, {"scope", ""}, {"extra", "1"}});
    service.scriptNext(Route::Token, FakeMonitoringService::reply(200, mistyped));

    EXPECT_EQ(send(service.tokenPort(), "POST", kTokenPath, kLogin, kForm).body, "");
    EXPECT_EQ(send(service.tokenPort(), "POST", kTokenPath, kLogin, kForm).body, "");
    const auto scripted = object(send(service.tokenPort(), "POST", kTokenPath, kLogin, kForm).body);
    EXPECT_EQ(scripted->getNames().front(), "access_token");
    EXPECT_TRUE(scripted->get("expires_in").isString());
    EXPECT_FALSE(scripted->has("scope"));
    EXPECT_TRUE(scripted->has("extra"));
    // The scripted body's token is a real one: it opens the device resources.
    EXPECT_EQ(send(service.servicePort(), "GET", "/api/v1/devices/station-1/task", {}, {},
                   scripted->getValue<std::string>("access_token")).status, 204);

    EXPECT_FALSE(login(service).empty());
    // One token from tokenBody and one from the login after the script ran out. The two empty
    // replies issued none.
    EXPECT_EQ(service.issuedAccessTokens().size(), 2u);
}

TEST(FakeMonitoringService, ServesQueuedTasksOnlyToABearerItIssued) {
    FakeMonitoringService service;
    const std::string taskPath = "/api/v1/devices/station-1/task";
    const std::string bearer = login(service);

    // An empty queue answers 204, with no task body.
    EXPECT_EQ(send(service.servicePort(), "GET", taskPath, {}, {}, bearer).status, 204);
    service.enqueueTask("7", "download_log_file", R"({"date":"2026-12-14"})");
    EXPECT_EQ(service.tasksQueued(), 1u);
    // The next three requests are refused and must not use up the task, which is still delivered
    // afterwards.
    EXPECT_EQ(send(service.servicePort(), "GET", taskPath).status, 401);
    EXPECT_EQ(send(service.servicePort(), "GET", taskPath, {}, {}, "forged").status, 401);
    EXPECT_EQ(send(service.servicePort(), "GET", "/api/v1/devices/other/task", {}, {}, bearer).status, 404);

    const HttpReply task = send(service.servicePort(), "GET", taskPath, {}, {}, bearer);
    ASSERT_EQ(task.status, 200);
    // The data argument of enqueueTask is placed in the reply as JSON, not as a quoted string.
    EXPECT_EQ(task.body, R"({"id":"7","type":"download_log_file","data":{"date":"2026-12-14"}})");
    EXPECT_EQ(service.tasksQueued(), 0u);

    // Without the check, token-less requests are answered and recorded as such.
    service.setRequireToken(false);
    EXPECT_EQ(send(service.servicePort(), "GET", taskPath).status, 204);
    // Without a route argument the recorded requests of the various routes come back together,
    // with the latest at the end.
    const auto last = service.requests().back();
    EXPECT_EQ(last.route, Route::GetTask);
    EXPECT_EQ(last.deviceId, "station-1");
    EXPECT_TRUE(last.bearerToken().empty());
    EXPECT_EQ(last.answeredStatus, 204);
}

TEST(FakeMonitoringService, RecordsRecognitionsAttributesAndTaskReports) {
    FakeMonitoringService service;
    const std::string device = "/api/v1/devices/station-1";
    const std::string bearer = login(service);
    const std::string json = "application/json";

    // Scripts a single failure: the first post gets 503 and the identical second one gets the
    // normal 200.
    service.scriptNext(Route::PostRecognition, FakeMonitoringService::reply(503));
    const std::string recognition = R"({"recognition_session":"s1","response_time_ms":12})";
    const HttpReply refused = send(service.servicePort(), "POST", device + "/recognition", recognition, json, bearer);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.reason, "Service Unavailable");
    EXPECT_EQ(send(service.servicePort(), "POST", device + "/recognition", recognition, json, bearer).status, 200);
    const auto recognitions = service.recognitions();
    // The refused attempt is recorded too, so a test can see the body of a delivery that failed as
    // well as of its retry.
    ASSERT_EQ(recognitions.size(), 2u);
    EXPECT_EQ(recognitions[1]->getValue<std::string>("recognition_session"), "s1");
    EXPECT_EQ(recognitions[1]->getNames().front(), "recognition_session");

    EXPECT_EQ(send(service.servicePort(), "POST", device + "/attributes", R"([{"key":"Port","value":"5555"}])", json,
                   bearer).status, 200);
    // A posted attribute list can be read back from the catalogue under the device id taken from
    // the path.
    EXPECT_EQ(service.catalogue().deviceAttributes("station-1"), R"([{"key":"Port","value":"5555"}])");
    ASSERT_EQ(service.attributeLists().size(), 1u);

    struct Row {
        const char* name;
        std::string path;
        std::string body;
        // A reject needs a description. An error report may leave out value, but a value that is
        // present must be a string.
        int status;
    } rows[] = {
        {"confirm with a result", "/tasks/7/confirm", R"({"url":"u"})", 200},
        {"reject with a reason", "/tasks/7/reject", R"({"description":"no"})", 200},
        {"reject without a reason", "/tasks/7/reject", R"({})", 400},
        {"error without value", "/tasks/8/error", R"({"error":"IMAGE_NOT_FOUND","description":"d"})", 200},
        {"error with a non-string value", "/tasks/8/error", R"({"error":"E","description":"d","value":{}})", 400},
    };
    for (const auto& row : rows)
        EXPECT_EQ(send(service.servicePort(), "POST", device + row.path, row.body, json, bearer).status, row.status)
            << "case: " << row.name;
    const auto reports = service.reports();
    // Reports are recorded in order of arrival, including the two answered with 400. Index 3 is
    // therefore the fourth row, the error without a value.
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].kind, "confirm");
    EXPECT_EQ(reports[0].taskId, "7");
    EXPECT_EQ(reports[0].body, R"({"url":"u"})");
    EXPECT_EQ(reports[3].kind, "error");
    EXPECT_EQ(reports[3].taskId, "8");
}

TEST(FakeMonitoringService, CatalogueKeepsARegistryAndEachRouteCanBeOverridden) {
    FakeMonitoringService service;
    const std::string bearer = login(service);
    const std::uint16_t port = service.servicePort();

    const HttpReply stores = send(port, "GET", "/api/v1/stores?page=2&size=1&name=a%20b", {}, {}, bearer);
    ASSERT_EQ(stores.status, 200);
    // The total covers both stores while items holds only the requested page: page 2 at size 1
    // contains one entry.
    EXPECT_EQ(object(stores.body)->getValue<int>("total"), 2);
    EXPECT_EQ(object(stores.body)->getArray("items")->size(), 1u);
    const auto recorded = service.requests(Route::Stores).at(0);
    // The raw query keeps its percent encoding, while the parsed list holds decoded values, so
    // a%20b becomes "a b".
    EXPECT_EQ(recorded.rawQuery, "page=2&size=1&name=a%20b");
    ASSERT_EQ(recorded.query.size(), 3u);
    EXPECT_EQ(recorded.query[2].second, "a b");

    // The id contains a space, so the later requests have to write it as %20 and the service has
    // to decode the path to find the device.
    EXPECT_EQ(send(port, "POST", "/api/v1/devices", R"({"id":"abc def","name":"Scale"})", "application/json", bearer)
                  .status, 201);
    // Valid JSON, but an array instead of an object, so it is refused.
    EXPECT_EQ(send(port, "POST", "/api/v1/devices", "[1]", "application/json", bearer).status, 400);
    const HttpReply created = send(port, "GET", "/api/v1/devices/abc%20def", {}, {}, bearer);
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(object(created.body)->getValue<std::string>("name"), "Scale");
    EXPECT_EQ(send(port, "DELETE", "/api/v1/devices/abc%20def", {}, {}, bearer).status, 200);
    // The first delete removed the entry, so repeating it finds nothing.
    EXPECT_EQ(send(port, "DELETE", "/api/v1/devices/abc%20def", {}, {}, bearer).status, 404);
    EXPECT_EQ(send(port, "GET", "/api/v1/stores/types/extra", {}, {}, bearer).status, 404);

    // An override can replace the content type as well as the body. clearOverrides below brings
    // the normal answer back.
    service.overrideRoute(Route::Stores, FakeMonitoringService::reply(200, "<html>maintenance</html>", "text/html"));
    const HttpReply html = send(port, "GET", "/api/v1/stores", {}, {}, bearer);
    EXPECT_EQ(html.body, "<html>maintenance</html>");
    EXPECT_EQ(html.header("Content-Type"), "text/html");
    service.clearOverrides();
    EXPECT_EQ(send(port, "GET", "/api/v1/stores", {}, {}, bearer).status, 200);
}

TEST(FakeMonitoringService, DeveloperLayoutSplitsTokenAndServicePorts) {
    FakeMonitoringService::Options options;
    options.twoPorts = true;
    FakeMonitoringService service(options);
    ASSERT_NE(service.tokenPort(), service.servicePort());

    const HttpReply issued = send(service.tokenPort(), "POST", kDevTokenPath, kLogin, kForm);
    ASSERT_EQ(issued.status, 200);
    const std::string bearer = object(issued.body)->getValue<std::string>("access_token");
    // Each port answers only its own paths: the token path is unknown on the service port, and the
    // task path on the token port.
    EXPECT_EQ(send(service.servicePort(), "POST", kDevTokenPath, kLogin, kForm).status, 404);
    EXPECT_EQ(send(service.tokenPort(), "GET", "/v1/devices/station-1/task", {}, {}, bearer).status, 404);

    // A request from another thread is seen by a waiting test.
    auto pending = std::async(std::launch::async, [&] {
        return send(service.servicePort(), "GET", "/v1/devices/station-1/task", {}, {}, bearer).status;
    });
    // The port is part of the condition because the token port has already received a request for
    // the same task path, which must not count as this one.
    const auto seen = service.waitForRequest(
        [&](const ServiceRequest& request) { return request.route == Route::GetTask && request.port == service.servicePort(); },
        10s);
    EXPECT_EQ(pending.get(), 204);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->developerPaths);
    // Nothing has posted a recognition, so the wait runs out after 50 ms and returns false.
    EXPECT_FALSE(service.waitForCount(Route::PostRecognition, 1, 50ms));
}

// The agent's developer mode needs a fixed service port, which a concurrent test process may hold.
TEST(FakeMonitoringService, WaitsForAFixedServicePortToBeFreed) {
    FakeMonitoringService::Options options;
    options.twoPorts = true;
    // Takes whatever port it is given; that number then becomes the fixed port the second service
    // asks for, so the test needs no hard-coded one.
    auto holder = std::make_unique<FakeMonitoringService>(options);
    options.servicePort = holder->servicePort();

    // The holder is still alive, so the port stays taken for the whole wait and the constructor
    // throws.
    options.portWait = 200ms;
    EXPECT_THROW(FakeMonitoringService{options}, Poco::Net::NetException);

    options.portWait = 20s;
    // Frees the port after 300 ms, while the constructor below is waiting for it. The 20 s limit
    // leaves ample room on a slow machine. This thread must not touch holder again until
    // release.get() has returned.
    auto release = std::async(std::launch::async, [&holder] {
        std::this_thread::sleep_for(300ms);
        holder.reset();
    });
    FakeMonitoringService waiter(options);
    release.get();
    EXPECT_EQ(waiter.servicePort(), options.servicePort);
}

// Production layout over HTTPS, trusted the way the agent trusts a service: OpenSSL's default paths.
TEST(FakeMonitoringService, ServesHttpsWithACertificateTheClientCanTrust) {
    FakeMonitoringService::Options options;
    options.tls = true;
    FakeMonitoringService service(options);
    EXPECT_EQ(service.address(), "https://127.0.0.1");

    // Builds a new context on each call, with loading of the default authorities switched on by
    // the last argument. OpenSSL looks up SSL_CERT_FILE when it loads them, so the same function
    // fails before the variable is set and succeeds afterwards.
    auto post = [&]() {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_RELAXED, 9, true);
        Poco::Net::HTTPSClientSession session("127.0.0.1", service.tokenPort(), context);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, kTokenPath, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType(kForm);
        request.setContentLength(static_cast<std::streamsize>(kLogin.size()));
        session.sendRequest(request) << kLogin;
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        return std::make_pair(static_cast<int>(response.getStatus()), body);
    };
    EXPECT_ANY_THROW(post());  // the system authorities know nothing of a fresh certificate
    setenv("SSL_CERT_FILE", service.certificateFile().c_str(), 1);
    const auto [status, body] = post();
    // Environment variables belong to the whole process, so this one is removed before the checks
    // to keep it from reaching later tests.
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(object(body)->getValue<std::string>("access_token"), service.lastAccessToken());
}

TEST(FakeMonitoringService, StopsPromptlyWhileAReplyIsHeldBack) {
    auto service = std::make_unique<FakeMonitoringService>();
    ScriptedReply held = FakeMonitoringService::reply(200, "{}");
    // Sixty seconds, far beyond the 5 s allowed below, so a shutdown that waited for the reply
    // would fail the test.
    held.delayMs = 60000;
    service->overrideRoute(Route::Token, held);
    // The port is copied out because the other thread must not use the service object while it is
    // being destroyed.
    const std::uint16_t port = service->tokenPort();
    auto pending = std::async(std::launch::async, [port] {
        try {
            return send(port, "POST", kTokenPath, kLogin, kForm, {}, 30).status;
        } catch (const std::exception&) {
            // The shutdown may cut the connection, which counts as a normal outcome here: the
            // result is collected but not checked.
            return -1;
        }
    });
    // Makes sure the request has arrived before the service is destroyed; otherwise the test could
    // pass with no reply pending.
    ASSERT_TRUE(service->waitForCount(Route::Token, 1, 10s));
    const auto started = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Waits for the client thread to finish and ignores its status, since only the time taken by
    // the shutdown matters.
    pending.get();
}

}  // namespace
}  // namespace quorbal::Testing
