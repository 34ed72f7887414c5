#include "s3_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "fake_http_peer.h"
#include "loopback_certificate.h"
#include "temp_home.h"

using quorbal::Engine::Sync::S3Client;
using quorbal::Engine::Sync::S3ClientOptions;
using quorbal::Engine::Sync::s3RegionFromEnvironment;
using quorbal::Testing::FakeHttpPeer;
using quorbal::Testing::ScriptedReply;

namespace {

// Kept in one place because the signing test searches the sent header for it: the secret goes into
// the signature but must not itself be sent.
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Quick time-outs and a backoff that records instead of sleeping.
S3ClientOptions quickOptions(std::vector<int>* retries = nullptr) {
    S3ClientOptions options;
    options.region = "eu-west-1";
    options.connectTimeout = std::chrono::milliseconds(500);
    options.requestTimeout = std::chrono::milliseconds(200);
    // Keeps the bare pointer, so the vector must outlive any client made with these options. With
    // null the hook does nothing, and retries follow each other without delay.
    options.backoff = [retries](int retry) {
        if (retries != nullptr) retries->push_back(retry);
    };
    return options;
}

// Four rounds of 256 values give 1024 bytes, including zero bytes and line breaks that text
// handling would cut or change.
std::string allByteValues() {
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Shortens the scripted replies below. Fields it does not set, such as the delay, keep their
// defaults.
ScriptedReply reply(int status, const std::string& contentType = "", const std::string& body = "") {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.contentType = contentType;
    scripted.body = body;
    return scripted;
}

// A port nobody listens on.
std::uint16_t refusingPort() {
    // The system picks a free port, which is noted before closing because the closed socket can no
    // longer tell it.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = socket.address().port();
    socket.close();
    return port;
}

// Answers every request with a Content-Length larger than the body it sends, then closes.
class TruncatingPeer {
public:
    // The socket is bound before the thread starts, so baseUrl() is valid and a client can connect
    // as soon as the constructor returns.
    TruncatingPeer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // Waits at most 50,000 microseconds, that is 50 ms, and then looks at the stop
                // flag again. A plain accept would block for good once no more clients come, and
                // the destructor would hang in its join.
                if (!socket_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) continue;
                Poco::Net::StreamSocket client = socket_.acceptConnection();
                std::string request;
                char buffer[1024];
                // Reads up to the blank line that ends the headers. The search covers all the text
                // gathered so far, since the four characters may be split between two reads; a
                // closed connection ends the loop as well.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = client.receiveBytes(buffer, sizeof(buffer));
                    if (n <= 0) break;
                    request.append(buffer, static_cast<size_t>(n));
                }
                // Counted before the answer goes out, so a client that has its result finds the
                // request already included.
                ++requests_;
                // Announces 100 bytes but carries the ten digits only, and the close that follows
                // makes the shortage final.
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789";
                client.sendBytes(reply.data(), static_cast<int>(reply.size()));
                client.close();
            }
        });
    }
    // The flag must come first or the join would never return. Joining here also ends the thread
    // before the socket and counters it uses are destroyed.
    ~TruncatingPeer() {
        stop_ = true;
        thread_.join();
    }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(socket_.address().port()); }
    int requests() const { return requests_; }

private:
    Poco::Net::ServerSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// An HTTPS server on 127.0.0.1 with a fresh self-signed certificate for `subjectAltName`; answers "secure".
class SecurePeer {
public:
    explicit SecurePeer(const std::string& subjectAltName) : certificate_(subjectAltName) {
        Poco::Net::initializeSSL();
        // VERIFY_NONE concerns this side only: the server asks the client for no certificate.
        // Whether the client accepts the server's is what the tests decide.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, certificate_.keyFile(), certificate_.certificateFile(), "",
            Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
        // Port 0 was requested, so the real number is known only after binding.
        port_ = socket.address().port();
        // The server takes over the factory and the parameters created here, so nothing else
        // deletes them.
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory, socket, new Poco::Net::HTTPServerParams);
        server_->start();
    }
    ~SecurePeer() {
        // Ends open connections too, without waiting for them. The server is then destroyed before
        // SSL is shut down, because it still holds the secure socket and its context.
        server_->stopAll(true);
        server_.reset();
        Poco::Net::uninitializeSSL();
    }
    std::string certificate() const { return certificate_.certificateFile(); }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    struct Handler : Poco::Net::HTTPRequestHandler {
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
            // Six is the length of "secure"; the two must change together or the client would see
            // a truncated or overlong body.
            response.setContentLength(6);
            response.send() << "secure";
        }
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory {
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            // A new handler for each request, which the server deletes once it has been served.
            return new Handler;
        }
    };

    // Declared first and so destroyed last: the certificate files are there before the server is
    // set up and remain until it is gone.
    quorbal::Testing::LoopbackCertificate certificate_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace

TEST(S3ClientTest, PutSendsTheStreamPathStyleAndSigned) {
    FakeHttpPeer peer;
    // The encoded form of the key below: a space becomes %20, a plus %2B and the euro sign its
    // three UTF-8 bytes, while slashes and the tilde stay. The bucket is the first path segment
    // and not part of the host name.
    const std::string path = "/develop/Quorbal%20Monitoring/a%2Bb/%E2%82%AC~1.bin";
    peer.on("PUT", path, reply(200));
    S3Client client({"AKIDEXAMPLE", kSecret}, peer.baseUrl(), quickOptions());

    std::istringstream body(allByteValues());
    const auto outcome = client.putObject("develop", "Quorbal Monitoring/a+b/€~1.bin", body);
    ASSERT_TRUE(outcome.ok) << outcome.error.name << " - " << outcome.error.message;

    ASSERT_EQ(peer.requestCount(), 1u);
    const auto request = peer.lastRequest();
    EXPECT_EQ(request.uri, path);
    EXPECT_EQ(request.body, allByteValues());
    EXPECT_EQ(request.header("Content-Length"), std::to_string(allByteValues().size()));
    EXPECT_EQ(request.header("Content-Type"), "binary/octet-stream");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    // Tells the storage that the signature does not cover the body, so the stream need not be
    // hashed before it is sent.
    EXPECT_EQ(request.header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    // The form is YYYYMMDDTHHMMSSZ: 8 digits, T, 6 digits and Z make 16. Its first eight
    // characters return in the credential below.
    EXPECT_EQ(request.header("x-amz-date").size(), 16u);
    const std::string authorization = request.header("Authorization");
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // The signature after it changes with the time and is left out.
    EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + request.header("x-amz-date").substr(0, 8) +
                                      "/eu-west-1/s3/aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;"
                                      "x-amz-date, Signature=",
                                  0),
              0u)
        << authorization;
    EXPECT_EQ(authorization.find(kSecret), std::string::npos);
}

TEST(S3ClientTest, GetReturnsTheBodyAndRetriesAServerErrorOnce) {
    FakeHttpPeer peer;
    int calls = 0;
    // Answers 500 to the first request and the full body to each one after it, so success depends
    // on exactly one retry.
    peer.on("GET", "/develop/a/b.jpg", [&calls](const quorbal::Testing::RecordedRequest&) {
        return ++calls == 1 ? reply(500, "text/plain", "busy")
                            : reply(200, "application/octet-stream", allByteValues());
    });
    std::vector<int> retries;
    S3Client client({"AKID", kSecret}, peer.baseUrl(), quickOptions(&retries));

    const auto outcome = client.getObject("develop", "a/b.jpg");
    ASSERT_TRUE(outcome.ok) << outcome.error.name;
    EXPECT_EQ(std::string(outcome.bytes.begin(), outcome.bytes.end()), allByteValues());
    EXPECT_EQ(peer.requestCount(), 2u);
    // The hook gets the number of the retry, counted from 1, and is not called for the first
    // attempt.
    EXPECT_EQ(retries, std::vector<int>({1}));
}

TEST(S3ClientTest, ErrorRepliesGiveTheStorageCodeAndRetryOnlyServerErrors) {
    struct Row {
        std::string name;
        int status;
        std::string body;
        std::string expectedName;
        std::string expectedMessage;
        size_t expectedAttempts;
    };
    const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // A 4xx reply is final after one request, while a 5xx is sent three times in all. Name and
    // message come from the XML if it is an S3 error, with its entities decoded; otherwise they
    // are built from the status, as in "HTTP 404" and "Not Found".
    const std::vector<Row> rows = {
        {"403 with an XML body", 403,
         xmlHead + "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "AccessDenied",
         "Access Denied", 1},
        {"404 with an XML body", 404,
         xmlHead + "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
                   "<Key>a</Key></Error>",
         "NoSuchKey", "The specified key does not exist.", 1},
        {"404 without a body", 404, "", "HTTP 404", "Not Found", 1},
        {"403 with a body that is not S3's", 403, "<html>denied</html>", "HTTP 403", "Forbidden", 1},
        {"escaped characters in the message", 400,
         "<Error><Code>InvalidArgument</Code><Message>a &amp; b &lt;c&gt; &quot;d&quot;</Message></Error>",
         "InvalidArgument", "a & b <c> \"d\"", 1},
        {"500 with an XML body, retried", 500,
         "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>",
         "InternalError", "We encountered an internal error.", 3},
        {"503 without a body, retried", 503, "", "HTTP 503", "Service Unavailable", 3},
    };
    for (const auto& row : rows) {
        // A fresh peer per row starts the request count at zero.
        FakeHttpPeer peer;
        peer.setDefault(reply(row.status, "application/xml", row.body));
        std::vector<int> retries;
        S3Client client({"AKID", kSecret}, peer.baseUrl(), quickOptions(&retries));

        const auto outcome = client.getObject("develop", "a");
        EXPECT_FALSE(outcome.ok) << "case: " << row.name;
        EXPECT_TRUE(outcome.bytes.empty()) << "case: " << row.name;
        EXPECT_EQ(outcome.error.name, row.expectedName) << "case: " << row.name;
        EXPECT_EQ(outcome.error.message, row.expectedMessage) << "case: " << row.name;
        EXPECT_EQ(outcome.error.httpStatus, row.status) << "case: " << row.name;
        EXPECT_EQ(peer.requestCount(), row.expectedAttempts) << "case: " << row.name;
        // The backoff runs between attempts: three attempts give two calls, a single one gives
        // none.
        EXPECT_EQ(retries.size(), row.expectedAttempts - 1) << "case: " << row.name;
    }
}

TEST(S3ClientTest, NetworkFailuresAreRetriedThreeTimesThenReported) {
    struct Row {
        std::string name;
        ScriptedReply reply;
    };
    ScriptedReply hanging = reply(200, "text/plain", "late");
    hanging.delayMs = 700;  // far past the 200 ms time-out
    ScriptedReply hangUp;
    hangUp.hangUp = true;
    const std::vector<Row> rows = {{"peer that hangs", hanging}, {"peer that hangs up", hangUp}};
    for (const auto& row : rows) {
        FakeHttpPeer peer;
        peer.setDefault(row.reply);
        std::vector<int> retries;
        S3Client client({"AKID", kSecret}, peer.baseUrl(), quickOptions(&retries));

        // The first attempt reads this stream to its end, so the client has to rewind it before
        // each retry or the later bodies would be empty.
        std::istringstream body("payload");
        const auto outcome = client.putObject("develop", "k", body);
        EXPECT_FALSE(outcome.ok) << "case: " << row.name;
        EXPECT_EQ(outcome.error.name, "NetworkError") << "case: " << row.name;
        // No reply was received, so there is no status to report and the field stays 0.
        EXPECT_EQ(outcome.error.httpStatus, 0) << "case: " << row.name;
        EXPECT_EQ(peer.requestCount(), 3u) << "case: " << row.name;
        EXPECT_EQ(retries, std::vector<int>({1, 2})) << "case: " << row.name;
        // Every attempt sent the whole body again.
        for (const auto& request : peer.requests()) EXPECT_EQ(request.body, "payload") << "case: " << row.name;
    }
}

TEST(S3ClientTest, RefusedConnectionAndHttpsToAPlainPeerFail) {
    FakeHttpPeer plain;
    // The plain peer does listen, so the last two rows fail in the TLS handshake and not while
    // connecting. The third shows that an address without a scheme is not silently spoken to in
    // plain HTTP.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(refusingPort())},
        {"TLS handshake with a plain HTTP peer", "https://127.0.0.1:" + std::to_string(plain.port())},
        {"no scheme means HTTPS", "127.0.0.1:" + std::to_string(plain.port())},
    };
    for (const auto& [name, endpoint] : rows) {
        std::vector<int> retries;
        S3Client client({"AKID", kSecret}, endpoint, quickOptions(&retries));
        const auto outcome = client.getObject("develop", "a");
        EXPECT_FALSE(outcome.ok) << "case: " << name;
        EXPECT_EQ(outcome.error.name, "NetworkError") << "case: " << name;
        EXPECT_FALSE(outcome.error.message.empty()) << "case: " << name;
        // Two retries after the first try, the same three attempts as for a peer that hangs.
        EXPECT_EQ(retries.size(), 2u) << "case: " << name;
    }
}

TEST(S3ClientTest, TruncatedDownloadIsAFailureNotShortData) {
    TruncatingPeer peer;
    S3Client client({"AKID", kSecret}, peer.baseUrl(), quickOptions());
    const auto outcome = client.getObject("develop", "a");
    EXPECT_FALSE(outcome.ok);
    // The ten bytes that did arrive must not be handed out, or a caller could store them as the
    // whole object.
    EXPECT_TRUE(outcome.bytes.empty());
    EXPECT_EQ(outcome.error.name, "NetworkError");
    EXPECT_EQ(outcome.error.message, "I/O error: the reply ended after 10 of 100 bytes");
    // A truncated reply counts as a network failure and is tried three times, although its status
    // was 200.
    EXPECT_EQ(peer.requests(), 3);
}

TEST(S3ClientTest, RegionComesFromTheEnvironment) {
    struct Row {
        std::string name;
        const char* awsRegion;
        const char* awsDefaultRegion;
        std::string expected;
    };
    // A null pointer means the variable is unset, which differs from the empty string in the last
    // row: that one is set but must still be passed over.
    const std::vector<Row> rows = {
        {"neither set", nullptr, nullptr, "us-east-1"},
        {"AWS_REGION", "eu-north-1", nullptr, "eu-north-1"},
        {"AWS_DEFAULT_REGION", nullptr, "ap-south-1", "ap-south-1"},
        {"AWS_REGION wins", "eu-north-1", "ap-south-1", "eu-north-1"},
        {"empty AWS_REGION ignored", "", "ap-south-1", "ap-south-1"},
    };
    for (const auto& row : rows) {
        // The final 1 overwrites the value left by the previous row, and unsetting matters for the
        // same reason: the environment outlasts each pass of the loop.
        row.awsRegion ? setenv("AWS_REGION", row.awsRegion, 1) : unsetenv("AWS_REGION");
        row.awsDefaultRegion ? setenv("AWS_DEFAULT_REGION", row.awsDefaultRegion, 1) : unsetenv("AWS_DEFAULT_REGION");
        EXPECT_EQ(s3RegionFromEnvironment(), row.expected) << "case: " << row.name;
    }
    // Later tests in this process would otherwise read the last row's region.
    unsetenv("AWS_REGION");
    unsetenv("AWS_DEFAULT_REGION");
}

// The agent hands the storage client the process's shared context: that context alone decides
// what is trusted, whatever the system store holds.
TEST(S3ClientTest, AGivenTlsContextIsTheOneUsed) {
    SecurePeer peer("IP:127.0.0.1");
    const std::string scratch = quorbal::Testing::makeScratchFolder("ca");
    const std::string emptyStore = scratch + "/none.pem";
    quorbal::Testing::writeFile(emptyStore, "");
    // Points OpenSSL's default store at an empty file and a folder that does not exist, so a
    // successful handshake can only come from the context given below.
    setenv("SSL_CERT_FILE", emptyStore.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    S3ClientOptions options = quickOptions();
    // Names the peer's own certificate as the only authority. VERIFY_STRICT makes a failed check
    // end the handshake, 9 is the longest chain allowed, and false keeps the default authorities
    // from being loaded.
    options.tlsContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", peer.certificate(),
                                                Poco::Net::Context::VERIFY_STRICT, 9, false);
    S3Client client({"AKID", kSecret}, peer.baseUrl(), options);
    const auto outcome = client.getObject("develop", "a");
    EXPECT_TRUE(outcome.ok) << outcome.error.message;
    EXPECT_EQ(std::string(outcome.bytes.begin(), outcome.bytes.end()), "secure");
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    quorbal::Testing::removeTree(scratch);
}

TEST(S3ClientTest, HttpsNeedsATrustedCertificateForTheHost) {
    struct Row {
        std::string name;
        std::string subjectAltName;
        bool trusted;  // the certificate is made the system's CA file for the client
        bool expectOk;
    };
    // Trust and host name are tested apart: the second row has the right address but no trust, the
    // third is trusted but issued for a name that is not 127.0.0.1. Only both together may
    // succeed.
    const std::vector<Row> rows = {
        {"trusted certificate for the address", "IP:127.0.0.1", true, true},
        {"untrusted self-signed certificate", "IP:127.0.0.1", false, false},
        {"trusted certificate for another host", "DNS:storage.invalid", true, false},
    };
    for (const auto& row : rows) {
        SecurePeer peer(row.subjectAltName);
        // OpenSSL's default verify paths read SSL_CERT_FILE: the stand-in for the system CA store.
        const std::string emptyStore = quorbal::Testing::makeScratchFolder("ca") + "/none.pem";
        quorbal::Testing::writeFile(emptyStore, "");
        // Set before the client is made, so that the store is in place whenever its TLS context
        // loads it. setenv copies the text, so the temporary string may go away afterwards.
        setenv("SSL_CERT_FILE", row.trusted ? peer.certificate().c_str() : emptyStore.c_str(), 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
        S3Client client({"AKID", kSecret}, peer.baseUrl(), quickOptions());
        const auto outcome = client.getObject("develop", "a");
        EXPECT_EQ(outcome.ok, row.expectOk) << "case: " << row.name << ": " << outcome.error.message;
        if (row.expectOk) {
            EXPECT_EQ(std::string(outcome.bytes.begin(), outcome.bytes.end()), "secure") << "case: " << row.name;
        } else {
            EXPECT_EQ(outcome.error.name, "NetworkError") << "case: " << row.name;
            // A refused connection is a NetworkError as well, so the message has to mention the
            // certificate to show that verification was the cause.
            EXPECT_NE(outcome.error.message.find("certificate"), std::string::npos) << "case: " << row.name;
        }
        // Cleared on every pass, so the last row's store does not carry over to tests that run
        // later.
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
}
