/*
 * Checks an HTTP client against peers on the loopback address: how it reads a base URL, builds
 * targets, queries and bodies, and what it does with replies, failures, certificates, aborts and
 * bounds. The pure text functions are tested by tables without a connection. The exchange tests
 * start a peer, script its reply, call the client and then look at the returned response and at
 * the request the peer recorded. For replies that break HTTP or do not end, a peer that sends raw
 * bytes takes its place. TLS tests make certificates of their own and name them through
 * environment variables while the client is constructed.
 */
#include "restclient.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "call_abort.h"
#include "fake_http_peer.h"
#include "loopback_certificate.h"
#include "log_reader.h"
#include "raw_reply_peer.h"
#include "temp_home.h"
#include "wait_until.h"

namespace {

using quorbal::Engine::REST::QueryParams;
using quorbal::Engine::REST::RawResponse;
using quorbal::Engine::REST::RestClient;
using quorbal::Testing::FakeHttpPeer;
using quorbal::Testing::RecordedRequest;
using quorbal::Testing::makeScratchFolder;
using quorbal::Testing::removeTree;
using quorbal::Testing::writeFile;

// Long enough for a loopback exchange on a busy machine, and short enough that a hanging call ends
// its test soon.
constexpr std::chrono::milliseconds kShortTimeout{2000};

// Sets just the type and the body, leaving status, headers and delay at the defaults of the
// scripted reply.
quorbal::Testing::ScriptedReply textReply(std::string body) {
    quorbal::Testing::ScriptedReply reply;
    reply.contentType = "text/plain";
    reply.body = std::move(body);
    return reply;
}

// Text that is not valid JSON, or whose top level is not an object, throws and so fails the test
// that used it.
boost::json::object jsonObject(const char* text) {
    return boost::json::parse(text).as_object();
}

TEST(RestClientTest, BaseUrlGivesSchemeHostPortAndPath) {
    struct Row {
        const char* name;
        std::string url;
        int port;
        std::string scheme, host;
        unsigned short effectivePort;
        std::string path;
    };
    // A positive port argument wins over the URL; 0 or a negative one leaves the choice to the
    // URL, and then to the scheme's default of 80 or 443. In "cam: 82x" the blank is skipped and
    // reading stops at the x, which gives 82.
    const Row rows[] = {
        {"bare address is plain http", "192.168.1.20", 80, "http", "192.168.1.20", 80, "/"},
        {"https with the URL's port", "https://10.0.0.5:8443/base", 0, "https", "10.0.0.5", 8443, "/base"},
        {"port argument overrides the URL", "https://10.0.0.5:8443/base", 9000, "https", "10.0.0.5", 9000, "/base"},
        {"http default port", "10.0.0.5", 0, "http", "10.0.0.5", 80, "/"},
        {"https default port", "https://10.0.0.5", 0, "https", "10.0.0.5", 443, "/"},
        {"negative argument keeps the URL's port", "http://cam:81", -5, "http", "cam", 81, "/"},
        {"port text read like stoi", "cam: 82x", 0, "http", "cam", 82, "/"},
        {"path escapes decoded", "http://cam/a%20b/", 0, "http", "cam", 80, "/a b/"},
    };
    for (const Row& row : rows) {
        const RestClient client(row.url, row.port);
        EXPECT_EQ(client.baseUri().getScheme(), row.scheme) << "case: " << row.name;
        EXPECT_EQ(client.baseUri().getHost(), row.host) << "case: " << row.name;
        EXPECT_EQ(client.baseUri().getPort(), row.effectivePort) << "case: " << row.name;
        EXPECT_EQ(client.baseUri().getPath(), row.path) << "case: " << row.name;
        // A TLS context is made for https alone; a plain client carries none.
        EXPECT_EQ(client.hasTlsContext(), row.scheme == "https") << "case: " << row.name;
        const std::string line = "RestClient() init with baseUri_: scheme=" + row.scheme + ", host=" + row.host +
                                 ", port=" + std::to_string(row.effectivePort) + ", path=" + row.path + ";";
        EXPECT_TRUE(quorbal::Testing::logContains(line)) << "case: " << row.name;
    }
}

TEST(RestClientTest, BadBaseUrlIsRefusedInStepOrder) {
    struct Row {
        const char* name;
        std::string url;
        int port;
        std::string error;
    };
    const Row rows[] = {
        {"port too large", "10.0.0.5:70000", 0, "Invalid port in base URL"},
        {"negative URL port", "10.0.0.5:-1", 0, "Invalid port in base URL"},
        {"port not a number", "10.0.0.5:abc", 0, "Invalid port in base URL"},
        {"port beyond int", "10.0.0.5:99999999999", 0, "Invalid port in base URL"},
        {"empty host", ":80", 0, "Invalid base URL: host is empty"},
        {"argument out of range", "10.0.0.5", 65536, "Port out of range"},
        {"bad URL port before empty host", ":abc", 0, "Invalid port in base URL"},
        {"empty host before bad argument", ":80", 70000, "Invalid base URL: host is empty"},
        {"bad URL port before bad argument", "h:abc", 70000, "Invalid port in base URL"},
        {"empty port text", "cam:/p", 0, "Invalid port in base URL"},
        {"upper-case scheme is no scheme", "HTTP://10.0.0.5", 0, "Invalid port in base URL"},
    };
    // Catching just std::invalid_argument is part of the check: an exception of another type
    // leaves the loop and fails the test.
    for (const Row& row : rows) {
        try {
            RestClient client(row.url, row.port);
            ADD_FAILURE() << "case: " << row.name << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), row.error) << "case: " << row.name;
        }
    }
}

TEST(RestClientTest, ReferencesResolveAgainstTheBasePathKeepingEscapes) {
    struct Row {
        const char* name;
        std::string base, reference, target;
    };
    // A base without a final slash loses its last segment to a relative reference, so "/base" and
    // "x" give "/x", while "/base/" gives "/base/x". For "/a/b/" and "../c/./d" the two dots drop
    // b and the single dot vanishes, leaving "/a/c/d". An escaped slash stays escaped, since
    // decoding it would turn one segment into several. "%zz" is no escape, so its percent sign is
    // itself encoded as "%25".
    const Row rows[] = {
        {"absolute path replaces the base path", "/base", "/api/get_device_info", "/api/get_device_info"},
        {"relative path merges with the base folder", "/base/", "x", "/base/x"},
        {"relative path replaces the last segment", "/base", "x", "/x"},
        {"dot segments removed", "/a/b/", "../c/./d?q=1", "/a/c/d?q=1"},
        {"dot segments cannot climb above the root", "/", "/../../etc", "/etc"},
        {"escaped slash stays inside its segment", "/", "/download/..%2F..%2Fetc", "/download/..%2F..%2Fetc"},
        {"space encoded", "/", "/download/a b.evo", "/download/a%20b.evo"},
        {"stray percent encoded", "/", "/p%zz", "/p%25zz"},
        {"fragment dropped", "/", "/x?a=1#top", "/x?a=1"},
        {"empty reference keeps the base path", "/base", "", "/base"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RestClient::resolveTarget(row.base, row.reference), row.target) << "case: " << row.name;
}

TEST(RestClientTest, FormBodiesEncodeNamesAndValues) {
    struct Row {
        const char* name;
        const char* object;
        std::string form;
    };
    // A string value goes in without its JSON quotes, while any other value is written as compact
    // JSON and then encoded, which is why the string inside the array keeps its quotes as %22. The
    // characters # / ? ~ - . _ pass unchanged. Encoding works on bytes: the two UTF-8 bytes of an
    // accented letter become %C3%A9.
    const Row rows[] = {
        {"string, number, flag in order", R"({"a":"x y","b":1,"c":true})", "a=x%20y&b=1&c=true"},
        {"nested object as compact JSON", R"({"k":{"x":1}})", "k=%7B%22x%22%3A1%7D"},
        {"empty object", "{}", ""},
        {"null and array values", R"({"n m":null,"l":[1,"a"]})", "n%20m=null&l=%5B1%2C%22a%22%5D"},
        {"reserved and kept characters", R"({"s":"#/?~-._!$&'()*+,;=:@[]%<>"})",
         "s=#/?~-._%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%5B%5D%25%3C%3E"},
        {"bytes from 0x7F up", "{\"u\":\"\xC3\xA9\"}", "u=%C3%A9"},
        {"client credentials", R"({"grant_type":"client_credentials","client_id":"agent-1"})",
         "grant_type=client_credentials&client_id=agent-1"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RestClient::buildForm(jsonObject(row.object)), row.form) << "case: " << row.name;
}

TEST(RestClientTest, QueryParametersAreEncodedInOrder) {
    struct Row {
        const char* name;
        std::string path;
        QueryParams params;
        std::string result;
    };
    // Query values are encoded more strictly than form values: / ? and # are escaped here as well,
    // because they would otherwise change how the target is split. A query already present in the
    // path gives way to the given parameters instead of being joined with them.
    const Row rows[] = {
        {"no parameters leave the path alone", "/p", {}, "/p"},
        {"names and values encoded", "/p", {{"a b", "c&d"}, {"e", "/?#:@+=~-._"}},
         "/p?a%20b=c%26d&e=%2F%3F%23%3A%40%2B%3D~-._"},
        {"existing query replaced", "/p?old=1", {{"x", "1"}}, "/p?x=1"},
        {"empty value", "/devices", {{"max", ""}}, "/devices?max="},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RestClient::buildPathWithQuery(row.path, row.params), row.result) << "case: " << row.name;
}

TEST(RestClientTest, EachOperationSendsItsMethodTargetAndBody) {
    FakeHttpPeer peer;
    peer.setDefault(textReply("ok"));
    // The base path has no final slash, so the row with the relative reference "rel" must arrive
    // as "/rel"; the absolute paths replace the base altogether.
    const RestClient client(peer.baseUrl() + "/base", 0, kShortTimeout);
    const boost::json::value json = boost::json::parse(R"({"b":2,"a":[1,null]})");
    const std::string multipartType = std::string("multipart/form-data; boundary=") + RestClient::kMultipartBoundary;
    // A file whose middle is the part to send.
    const std::string folder = makeScratchFolder("restclient");
    const std::string stored = folder + "/stored.part";
    // The length is given explicitly because the text begins with a zero byte, which would
    // otherwise end it at once. The part is 4 + 200000 + 3 = 200007 bytes long, and its zero byte
    // and line ends must arrive unchanged.
    const std::string middle = std::string("\0\r\nZ", 4) + std::string(200000, 'm') + "end";
    // The part begins at offset 4, after "HEAD". Bytes of "HEAD" or "TAIL" in the request would
    // show that the range was misread.
    writeFile(stored, "HEAD" + middle + "TAIL");

    struct Row {
        const char* name;
        std::function<RawResponse()> call;
        std::string method, uri, body, contentType;
    };
    // The calls are stored and not yet made, so that each runs after the peer's record has been
    // cleared. They hold references to the client, the JSON value and the stored file, all of
    // which live until the loop is done. A null JSON value is still a body, the four characters
    // "null".
    const Row rows[] = {
        {"get", [&] { return client.get("/api/get_calib"); }, "GET", "/api/get_calib", "", ""},
        {"get with empty parameters", [&] { return client.get("/x", {}); }, "GET", "/x", "", ""},
        {"get with parameters", [&] { return client.get("/x", {{"q", "a b"}}); }, "GET", "/x?q=a%20b", "", ""},
        {"relative get", [&] { return client.get("rel"); }, "GET", "/rel", "", ""},
        {"del", [&] { return client.del("/d/1", {{"force", "true"}}); }, "DELETE", "/d/1?force=true", "", ""},
        {"patchJson", [&] { return client.patchJson("/p", json, {{"v", "2"}}); }, "PATCH", "/p?v=2",
         R"({"b":2,"a":[1,null]})", "application/json"},
        {"postJson", [&] { return client.postJson("/api/reboot", nullptr); }, "POST", "/api/reboot", "null",
         "application/json"},
        {"postJson with parameters", [&] { return client.postJson("/p", json, {{"k", "v"}}); }, "POST", "/p?k=v",
         R"({"b":2,"a":[1,null]})", "application/json"},
        {"postForm", [&] { return client.postForm("/token", jsonObject(R"({"a":"x y","b":1})")); }, "POST",
         "/token", "a=x%20y&b=1", "application/x-www-form-urlencoded"},
        {"postMultipart", [&] { return client.postMultipart("/up", "file", "a b.evo", std::string("\0\r\nZ", 4)); },
         "POST", "/up",
         std::string("------QuorbalBoundary7d91d0a123456\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"a b.evo\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n") +
             std::string("\0\r\nZ", 4) + "\r\n------QuorbalBoundary7d91d0a123456--\r\n",
         multipartType},
        {"postMultipartFile sends the same request from the file's range",
         [&] { return client.postMultipartFile("/up", "file", "a b.evo", {stored, 4, middle.size()}); }, "POST", "/up",
         RestClient::multipartBody("file", "a b.evo", middle), multipartType},
    };
    for (const Row& row : rows) {
        // Leaves this row's request as the sole one on record, so the count below also shows that
        // nothing was sent twice.
        peer.clearRequests();
        const RawResponse response = row.call();
        EXPECT_EQ(response.status, 200) << "case: " << row.name;
        EXPECT_EQ(response.body, "ok") << "case: " << row.name;
        // Stops here when no request arrived, since the checks that follow read the last recorded
        // one.
        ASSERT_EQ(peer.requestCount(), 1u) << "case: " << row.name;
        const RecordedRequest request = peer.lastRequest();
        EXPECT_EQ(request.method, row.method) << "case: " << row.name;
        EXPECT_EQ(request.uri, row.uri) << "case: " << row.name;
        EXPECT_EQ(request.body, row.body) << "case: " << row.name;
        EXPECT_EQ(request.header("Content-Type"), row.contentType) << "case: " << row.name;
        // The length counts bytes, zero bytes included. Requests without a body carry no such
        // header, and the recorded request gives an empty text for a header it does not have.
        EXPECT_EQ(request.header("Content-Length"), row.body.empty() ? "" : std::to_string(row.body.size()))
            << "case: " << row.name;
        EXPECT_EQ(request.header("User-Agent"), "Sightra-RESTClient") << "case: " << row.name;
        // The client asks for the connection to be closed after the exchange, so calls do not
        // depend on a connection left over from an earlier one.
        EXPECT_EQ(request.header("Connection"), "Close") << "case: " << row.name;
    }
    removeTree(folder);
}

TEST(RestClientTest, AFileThatEndsBeforeItsRangeFailsTheRequest) {
    FakeHttpPeer peer;
    peer.setDefault(textReply("ok"));
    const RestClient client(peer.baseUrl(), 0, kShortTimeout);
    const std::string folder = makeScratchFolder("restclient");
    writeFile(folder + "/short.part", "only a few bytes");
    // The file has 16 bytes, so from offset 4 there are 12 of the 100 asked for. The call has to
    // fail, since a request that ended early would leave the peer with a broken body. A missing
    // file fails with the same kind of exception.
    EXPECT_THROW(client.postMultipartFile("/up", "file", "f", {folder + "/short.part", 4, 100}), Poco::Exception);
    EXPECT_THROW(client.postMultipartFile("/up", "file", "f", {folder + "/missing.part", 0, 1}), Poco::Exception);
    removeTree(folder);
}

TEST(RestClientTest, TokenAddsTheBearerHeaderUntilCleared) {
    FakeHttpPeer peer;
    peer.setDefault(textReply(""));
    RestClient client(peer.baseUrl(), 0, kShortTimeout);
    client.get("/a");
    EXPECT_EQ(peer.lastRequest().header("Authorization"), "");
    client.setToken("abc");
    client.postJson("/b", nullptr);
    EXPECT_EQ(peer.lastRequest().header("Authorization"), "Bearer abc");
    // An empty token removes the header altogether; otherwise "Bearer " without a value would be
    // sent.
    client.setToken("");
    client.get("/c");
    EXPECT_EQ(peer.lastRequest().header("Authorization"), "");
}

TEST(RestClientTest, ErrorStatusIsReturnedWithItsBody) {
    FakeHttpPeer peer;
    peer.on("GET", "/fail", {500, "Camera Trouble", "application/json", R"({"code":-6210})", {{"X-Trace", "7"}}});
    const RestClient client(peer.baseUrl(), 0, kShortTimeout);
    // A status of 500 is a completed exchange and does not throw: callers must look at the status
    // themselves, and find the body and headers there to explain it.
    const RawResponse response = client.get("/fail");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.reason, "Camera Trouble");
    EXPECT_EQ(response.body, R"({"code":-6210})");
    EXPECT_EQ(response.headers.at("X-Trace"), "7");
    EXPECT_EQ(response.headers.at("Content-Type"), "application/json");
}

TEST(RestClientTest, RepeatedHeaderKeepsItsLastValue) {
    // Written out byte by byte so that the same header name appears twice with a known order.
    quorbal::Testing::RawReplyPeer peer(
        "HTTP/1.1 200 OK\r\nX-Dup: first\r\nX-Dup: second\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    const RestClient client(peer.baseUrl(), 0, kShortTimeout);
    const RawResponse response = client.get("/");
    EXPECT_EQ(response.headers.at("X-Dup"), "second");
    EXPECT_EQ(response.body, "hello");
}

TEST(RestClientTest, FailedExchangesThrow) {
    FakeHttpPeer slow;
    // The reply is delayed by 1500 ms, far beyond the 200 ms this client waits.
    slow.on("GET", "/slow", {200, "", "text/plain", "late", {}, 1500});
    slow.on("GET", "/hangup", {200, "", "text/plain", "", {}, 0, true});
    // Announces 100 bytes and delivers 9 before closing. Taking the short body as complete would
    // hand truncated JSON to the caller.
    quorbal::Testing::RawReplyPeer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0");
    quorbal::Testing::RawReplyPeer garbage("this is not HTTP\r\n\r\n");
    const RestClient slowClient(slow.baseUrl(), 0, std::chrono::milliseconds(200));

    struct Row {
        const char* name;
        std::function<RawResponse()> call;
    };
    // The clients built inside the calls last for a single request, and construction happens
    // within the timed part; the first row needs a port on which nobody listens.
    const Row rows[] = {
        {"connection refused",
         [] { return RestClient("127.0.0.1", quorbal::Testing::closedPort(), kShortTimeout).get("/"); }},
        {"time-out", [&] { return slowClient.get("/slow"); }},
        {"closed without a reply", [&] { return slowClient.get("/hangup"); }},
        {"body shorter than announced", [&] { return RestClient(cut.baseUrl(), 0, kShortTimeout).get("/"); }},
        {"not an HTTP reply", [&] { return RestClient(garbage.baseUrl(), 0, kShortTimeout).get("/"); }},
    };
    for (const Row& row : rows) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(row.call(), Poco::Exception) << "case: " << row.name;
        // The limit lies under the 1500 ms delay of the slow peer, so a call that waited for the
        // late reply and failed afterwards would not pass.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400)) << "case: " << row.name;
    }
}

TEST(RestClientTest, AConnectionThatIsNeverTakenUpTimesOutAsAConnectTimeOut) {
    // A listener that never accepts: once its queue is full the system drops further connection attempts.
    Poco::Net::ServerSocket full(Poco::Net::SocketAddress("127.0.0.1", 0), 1);
    // Keeps the connected sockets open, so they go on occupying the listener's queue. Poco sockets
    // share their connection when copied, so the copy in the list outlives the loop's own
    // variable.
    std::vector<Poco::Net::StreamSocket> queued;
    // Makes more attempts than a backlog of 1 should need, as systems differ in how many
    // connections they really queue. An attempt that times out means the queue is already full and
    // is ignored.
    for (int i = 0; i < 4; ++i) {
        Poco::Net::StreamSocket socket;
        try {
            socket.connect(full.address(), Poco::Timespan(0, 100000));
            queued.push_back(socket);
        } catch (const Poco::TimeoutException&) {
        }
    }
    const RestClient client("127.0.0.1", full.address().port(), std::chrono::milliseconds(300));
    try {
        client.get("/");
        ADD_FAILURE() << "the request went through";
    } catch (const Poco::TimeoutException& error) {
        // The text separates this from a time-out while waiting for a reply: here no connection
        // existed, so the request cannot have been sent.
        EXPECT_NE(error.displayText().find("connect timed out"), std::string::npos) << error.displayText();
    }
}

TEST(RestClientTest, MoveAssignmentCarriesTheTlsContext) {
    RestClient secure("https://127.0.0.1:9443/svc", 0);
    RestClient target("127.0.0.1", 80);
    secure.setToken("t");
    // The target begins as a plain http client, so scheme, port, path and TLS context must all be
    // replaced together; an https address without its context could not connect.
    target = std::move(secure);
    EXPECT_TRUE(target.hasTlsContext());
    EXPECT_EQ(target.baseUri().getScheme(), "https");
    EXPECT_EQ(target.baseUri().getPort(), 9443);
    EXPECT_EQ(target.baseUri().getPath(), "/svc");
    // The context is handed over and not shared, so the source is left without one.
    EXPECT_FALSE(secure.hasTlsContext());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

// A TLS server on loopback with a certificate made for this test only.
class SelfSignedServer {
public:
    // Port 0 lets the system pick a free port, which is then read from the bound socket before the
    // server starts. The server takes ownership of the factory and the parameters, and keeps its
    // own handle to the same socket, so the local variable may go out of scope.
    SelfSignedServer() {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, certificate_.keyFile(), certificate_.certificateFile(), "",
            Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 16, context);
        port_ = socket.address().port();
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(&hits_), socket,
                                                          new Poco::Net::HTTPServerParams);
        server_->start();
    }
    // Ends open connections as well, so that a client still connected cannot delay the end of the
    // test.
    ~SelfSignedServer() { server_->stopAll(true); }
    unsigned short port() const { return port_; }
    int hits() const { return hits_; }

private:
    struct Handler : Poco::Net::HTTPRequestHandler {
        explicit Handler(std::atomic<int>* hits) : hits(hits) {}
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
            // Counted before the reply is sent: a client that has received its answer is sure to
            // find its request in the count.
            ++*hits;
            response.setContentLength(2);
            response.send() << "ok";
        }
        std::atomic<int>* hits;
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory {
        explicit Factory(std::atomic<int>* hits) : hits(hits) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            // The server deletes the handler once the request is done. Each handler gets the same
            // counter, which belongs to the enclosing object.
            return new Handler(hits);
        }
        std::atomic<int>* hits;
    };

    quorbal::Testing::LoopbackCertificate certificate_{"IP:127.0.0.1"};
    unsigned short port_ = 0;
    // Atomic because handlers run on the server's threads while the test reads the count from its
    // own.
    std::atomic<int> hits_{0};
    // Declared last, so it is destroyed first, while the counter its handlers point to and the
    // certificate files still exist.
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

TEST(RestClientTest, SelfSignedCertificateIsRefused) {
    SelfSignedServer server;

    // The server itself works: a client that skips verification is answered.
    Poco::Net::Context::Ptr lenient =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    // Uses Poco directly and not the client under test, so that a refusal further down cannot be
    // blamed on a server that does not work.
    Poco::Net::HTTPSClientSession session("127.0.0.1", server.port(), lenient);
    Poco::Net::HTTPRequest probe("GET", "/");
    session.sendRequest(probe);
    Poco::Net::HTTPResponse probeResponse;
    session.receiveResponse(probeResponse);
    ASSERT_EQ(probeResponse.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    ASSERT_EQ(server.hits(), 1);

    const RestClient client("https://127.0.0.1:" + std::to_string(server.port()), 0, kShortTimeout);
    try {
        client.get("/");
        ADD_FAILURE() << "the self-signed certificate was accepted";
    } catch (const Poco::Exception& error) {
        // The message must name the failed verification; a time-out or a refused connection would
        // also throw, but for the wrong reason.
        EXPECT_NE(error.displayText().find("certificate verify failed"), std::string::npos) << error.displayText();
    }
    // Still the one request of the lenient session: the refused client broke off in the handshake,
    // before its request could reach the handler.
    EXPECT_EQ(server.hits(), 1);
}

TEST(RestClientTest, HostNameIsCheckedAgainstTheCertificateEvenOnLoopback) {
    struct Row {
        const char* name;
        std::string subjectAltName;
        bool accepted;
    };
    // In each row the certificate is trusted, so the name check alone decides. The first lists the
    // address both as an IP and as a DNS name; the others are valid for something else and must be
    // refused although the peer is on loopback.
    const Row rows[] = {
        {"certificate for the address", "IP:127.0.0.1,DNS:127.0.0.1", true},
        {"trusted certificate for another name", "DNS:other.invalid", false},
        {"trusted certificate for another address", "IP:127.0.0.2", false},
    };
    for (const Row& row : rows) {
        const quorbal::Testing::LoopbackCertificate certificate(row.subjectAltName);
        FakeHttpPeer peer(0, certificate.certificateFile(), certificate.keyFile());
        peer.setDefault(textReply("secure"));
        // OpenSSL's default verify paths read SSL_CERT_FILE: the stand-in for the system CA store.
        setenv("SSL_CERT_FILE", certificate.certificateFile().c_str(), 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
        // The variables are needed during construction alone, when the client obtains its TLS
        // context; they are removed right after it and the accepted row still verifies. Setting
        // them after this line would leave the certificate untrusted.
        const RestClient client(peer.baseUrl(), 0, kShortTimeout);
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        if (row.accepted) {
            EXPECT_EQ(client.get("/").body, "secure") << "case: " << row.name;
            continue;
        }
        try {
            client.get("/");
            ADD_FAILURE() << "case: " << row.name << ": the certificate was accepted";
        } catch (const Poco::Exception& error) {
            // The first letter is left out so that both "Certificate" and "certificate" match,
            // whichever part of the library words the message.
            EXPECT_NE(error.displayText().find("ertificate"), std::string::npos)
                << "case: " << row.name << ": " << error.displayText();
        }
        // No request may have reached the peer, since a token or body sent before the name check
        // would already be disclosed.
        EXPECT_EQ(peer.requestCount(), 0u) << "case: " << row.name;
    }
}

// A peer that takes the request and answers only after the test: the abort bound to the calling
// thread, not a time-out, ends the call, over a plain and over a TLS connection; later calls of that
// thread fail before connecting.
TEST(RestClientTest, AnAbortEndsTheCallInProgressAndRefusesTheNext) {
    const quorbal::Testing::LoopbackCertificate certificate("IP:127.0.0.1,DNS:127.0.0.1");
    for (const bool tls : {false, true}) {
        const char* name = tls ? "TLS" : "plain";
        FakeHttpPeer peer(0, tls ? certificate.certificateFile() : "", tls ? certificate.keyFile() : "");
        // The reply is held back for 600000 ms, ten minutes, so that it cannot end the call within
        // the test.
        peer.on("GET", "/never", {200, "", "text/plain", "too late", {}, 600000});
        setenv("SSL_CERT_FILE", certificate.certificateFile().c_str(), 1);
        RestClient client(peer.baseUrl(), 0, std::chrono::minutes(10));
        unsetenv("SSL_CERT_FILE");
        using quorbal::Engine::REST::CallAbort;
        // Shared between the test's thread, which triggers the abort, and the calling thread,
        // which holds its own copy of the pointer while bound to it.
        const auto abort = std::make_shared<CallAbort>();
        auto call = std::async(std::launch::async, [&client, abort] {
            // The binding applies to the thread that creates it and lasts for its scope, so it has
            // to be made inside the task and before the call.
            const CallAbort::Binding binding(abort);
            return client.get("/never");
        });
        // Waits until the peer holds the request. An abort triggered earlier could meet the call
        // before it connects, and the interruption of a blocked read would go untested.
        ASSERT_TRUE(quorbal::Testing::waitUntil([&] { return peer.requestCount() == 1; }, std::chrono::seconds(30)))
            << "case: " << name;
        abort->abort();
        // Far below the client's own ten minutes: only the abort can end the call this soon.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "case: " << name;
        // The future rethrows in this thread what the call threw in its own.
        EXPECT_THROW(call.get(), Poco::Exception) << "case: " << name;

        {
            // Binds the abort that has already been triggered: it stays triggered and is not used
            // up by the first call. The inner scope ends the binding, so the last request below
            // runs on this same thread without it.
            const CallAbort::Binding binding(abort);
            EXPECT_THROW(client.get("/never"), Poco::Exception) << "case: " << name;
        }
        EXPECT_EQ(peer.requestCount(), 1u) << "case: " << name << ": a call after the abort reached the peer";
        // Other threads, bound to no abort, go on calling through the same client.
        peer.on("GET", "/now", textReply("served"));
        // The client itself must be unharmed: an abort belongs to the bound thread's calls and not
        // to the client they share.
        EXPECT_EQ(client.get("/now").body, "served") << "case: " << name;
    }
}

TEST(RestClientTest, ReplyBeyondItsBoundIsAbandoned) {
    // The size bound is 1048576 bytes. The time bound of a minute is generous, so that size and
    // not time ends these exchanges.
    const quorbal::Engine::REST::ExchangeBounds small{1024 * 1024, std::chrono::milliseconds(60000)};
    struct Row {
        const char* name;
        std::string head;
        std::string repeated;  // sent on and on after the head: the reply never ends by itself
    };
    // The first row announces 1048577 bytes, one too many, so the head alone is enough to refuse
    // it. The other two give no length in advance and must be counted as they arrive. The chunk
    // size "1000" is hexadecimal for 4096 bytes, so 256 chunks reach the bound exactly and the
    // next one passes it.
    const Row rows[] = {
        {"announced length above the bound",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n",
         std::string(4096, ' ')},
        {"endless body without a length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
         std::string(4096, ' ')},
        {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + std::string(4096, 'x') + "\r\n"},
    };
    for (const Row& row : rows) {
        quorbal::Testing::RawReplyPeer peer(row.head, row.repeated, 0);
        // The bounds given here govern get; getInto below takes its own as an argument, so both
        // ways of setting them are covered.
        const RestClient client(peer.baseUrl(), 0, kShortTimeout, small);
        EXPECT_THROW(client.get("/"), quorbal::Engine::REST::ReplyTooLarge) << "case: " << row.name;
        std::string sunk;
        EXPECT_THROW(client.getInto("/", [&sunk](const char* data, size_t size) { sunk.append(data, size); }, small),
                     quorbal::Engine::REST::ReplyTooLarge)
            << "case: " << row.name;
        // With a sink, data is passed on before the end of the reply is known, so part of it may
        // have been delivered when the exception comes. What was delivered must still keep to the
        // bound.
        EXPECT_LE(sunk.size(), small.maxReplyBytes) << "case: " << row.name;
    }
}

TEST(RestClientTest, ReplyWithinItsBoundArrivesWhole) {
    // Exactly as long as the bound used below, which shows that the bound itself is still allowed
    // and just one byte more is not.
    const std::string body(1024 * 1024, 'b');
    FakeHttpPeer peer;
    peer.setDefault(textReply(body));
    const RestClient client(peer.baseUrl(), 0, kShortTimeout, {body.size(), std::chrono::milliseconds(60000)});
    const RawResponse whole = client.get("/");
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(whole.bodyBytes, body.size());
    std::string sunk;
    const RawResponse streamed =
        client.getInto("/", [&sunk](const char* data, size_t size) { sunk.append(data, size); },
                       {body.size(), std::chrono::milliseconds(60000)});
    // A streamed body goes to the sink alone and is not kept a second time in memory. The byte
    // count is still filled in, so callers can learn the size either way.
    EXPECT_TRUE(streamed.body.empty());
    EXPECT_EQ(streamed.bodyBytes, body.size());
    EXPECT_EQ(sunk, body);
}

TEST(RestClientTest, TricklingReplyMeetsTheExchangeDeadline) {
    // One byte every 20 ms: each read is well within the 2 s time-out, the whole never ends.
    quorbal::Testing::RawReplyPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", " ", 20);
    // Each byte starts a new wait for the socket time-out, so that limit would not end the
    // exchange. The 300 ms limit covers the exchange as a whole and is met after about 15 bytes,
    // long before the size bound.
    const RestClient client(peer.baseUrl(), 0, kShortTimeout, {1024 * 1024, std::chrono::milliseconds(300)});
    try {
        client.get("/");
        ADD_FAILURE() << "a reply without end was taken as complete";
    } catch (const Poco::TimeoutException& error) {
        // The message names the exchange limit, which tells this apart from the 2000 ms time-out
        // of a single read, an exception of the same type.
        EXPECT_NE(error.displayText().find("longer than 300 ms"), std::string::npos) << error.displayText();
    }
}

}  // namespace
