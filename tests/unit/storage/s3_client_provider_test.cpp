/*
 * Exercises S3ClientProvider from outside: local files go up, objects come down, and the results
 * are judged by the return value, the log, stderr, the local file and what the peer received. The
 * real round trips run against an s3rver process, while failures are scripted with fake peers, raw
 * replies or a closed port. Two layers of repetition meet here: the provider makes five upload
 * attempts with a pause, and the client below it has retries of its own, so expected counts depend
 * on which layer repeats. An upload that succeeds removes the local file, one that fails keeps it.
 */
#include "s3_client_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <Poco/Net/ServerSocket.h>

#include "fake_http_peer.h"
#include "log_reader.h"
#include "raw_reply_peer.h"
#include "s3rver_process.h"
#include "temp_home.h"
#include "unusable_storage.h"
#include "wait_until.h"

using quorbal::Engine::Sync::makeObjectUrl;
using quorbal::Engine::Sync::S3ClientOptions;
using quorbal::Engine::Sync::S3ClientProvider;
using quorbal::Testing::FakeHttpPeer;
using quorbal::Testing::logCount;
using quorbal::Testing::S3rverProcess;
using quorbal::Testing::ScriptedReply;

namespace {

// Passed as the pause between upload attempts, so that five failed attempts cost a few
// milliseconds and not five default pauses.
constexpr std::chrono::milliseconds kTinyPause{1};

// Short time-outs let the failing cases end soon, and the empty backoff removes the client's own
// sleep between retries. The 300 ms request time-out is also what the hanging peer below has to
// exceed.
S3ClientOptions quickClient() {
    S3ClientOptions options;
    options.connectTimeout = std::chrono::milliseconds(500);
    options.requestTimeout = std::chrono::milliseconds(300);
    options.backoff = [](int) {};
    return options;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Only the low
// eight bits of each generated number are used.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Gives 256 + 5 + 256 = 517 bytes. The length 5 is needed because the literal holds a zero byte:
// without it the string would stop after the first line break.
std::string allByteValues() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes + std::string("\r\n\0\r\n", 5) + bytes;
}

std::string asString(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Gives each test a scratch folder of its own, removed again afterwards, so a file that a failed
// upload leaves behind does not reach the next test.
class S3ClientProviderTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = quorbal::Testing::makeScratchFolder("s3-provider"); }
    void TearDown() override { quorbal::Testing::removeTree(folder_); }

    // Returns the full path. Loops call it once per row because a successful upload takes the file
    // away.
    std::string localFile(const std::string& name, const std::string& content) {
        const std::string path = folder_ + "/" + name;
        quorbal::Testing::writeFile(path, content);
        return path;
    }

    std::string folder_;
};

}  // namespace

TEST(S3ObjectUrlTest, AddressLosesTrailingSlashesAndDotsAndKeyStaysUnencoded) {
    struct Row {
        std::string name;
        std::string address;
        std::string key;
        std::string expected;
    };
    // Slashes and dots are stripped from the end in any mixture, so "9000//./." becomes "9000",
    // while the path "/s3/" only loses its last slash. Then "/develop/" and the key are appended
    // as they are, with no percent encoding.
    const std::vector<Row> rows = {
        {"trailing slash", "https://10.0.0.9:9000/", "a/b.jpg", "https://10.0.0.9:9000/develop/a/b.jpg"},
        {"bare address", "https://10.0.0.9:9000", "a/b.jpg", "https://10.0.0.9:9000/develop/a/b.jpg"},
        {"slashes and dots mixed", "https://10.0.0.9:9000//./.", "a/b.jpg", "https://10.0.0.9:9000/develop/a/b.jpg"},
        {"trailing dots", "https://storage.example.com...", "k", "https://storage.example.com/develop/k"},
        {"path kept", "http://127.0.0.1:9000/s3/", "k", "http://127.0.0.1:9000/s3/develop/k"},
        {"key with spaces, unicode and plus", "https://10.0.0.9:9000", "Logs/a b+c €.log",
         "https://10.0.0.9:9000/develop/Logs/a b+c €.log"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(makeObjectUrl(row.address, "develop", row.key), row.expected) << "case: " << row.name;
}

TEST_F(S3ClientProviderTest, UploadsThenDownloadsByteForByteUnderAwkwardKeys) {
    S3rverProcess s3rver;
    S3ClientProvider provider(s3rver.endpoint(), s3rver.bucket(), S3rverProcess::kAccessKey,
                              S3rverProcess::kSecretKey, kTinyPause, quickClient());
    struct Row {
        std::string name;
        std::string key;
        std::string content;
    };
    // The keys hold characters that must be encoded in a request path, such as a plus, which some
    // decoders turn into a space. The empty file covers a body of length zero.
    const std::vector<Row> rows = {
        {"binary content", "QuorbalMonitoring/RecognitionModules/dev-1/Images/s1.jpg", allByteValues()},
        {"spaces in the key", "QuorbalMonitoring/Log Files/station log 1.txt", "log text\n"},
        {"unicode in the key", "QuorbalMonitoring/Журнал/日本/€.bin", randomBytes(4096, 1)},
        {"plus and tilde in the key", "QuorbalMonitoring/a+b/~c+.zip", randomBytes(1000, 2)},
        {"empty file", "QuorbalMonitoring/empty.dat", ""},
    };
    for (const auto& row : rows) {
        const std::string path = localFile("upload.bin", row.content);
        // Declared inside the loop, so each row starts with an empty address and cannot pass on
        // the one before.
        std::string url;
        ASSERT_TRUE(provider.uploadFile(path, row.key, url)) << "case: " << row.name;
        EXPECT_EQ(url, s3rver.endpoint() + "/develop/" + row.key) << "case: " << row.name;
        // The address contains the row's key, so the count of 1 belongs to this upload even if
        // earlier rows' lines are still in the log.
        EXPECT_EQ(logCount("Success download file in S3. URL: " + url + ";"), 1u) << "case: " << row.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << "case: " << row.name;
        // s3rver keeps each object in a file named after its decoded key: the key arrived intact. It
        // replies before that file is written whole, so the test waits for it.
        const std::string stored = s3rver.directory() + "/develop/" + row.key + "._S3rver_object";
        // The error_code overload reports a file that is not there yet without throwing, so the
        // wait simply goes on. The size is asked first and the error looked at afterwards, since
        // the call is what sets it.
        const auto written = [&] {
            std::error_code error;
            return std::filesystem::file_size(stored, error) == row.content.size() && !error;
        };
        EXPECT_TRUE(quorbal::Testing::waitUntil(written, std::chrono::seconds(5))) << "case: " << row.name;
        EXPECT_EQ(asString(provider.GetObjectData(row.key)), row.content) << "case: " << row.name;
    }
}

TEST_F(S3ClientProviderTest, TwentyMegabyteFileRoundTrip) {
    S3rverProcess s3rver;
    // Leaves out quickClient(): its 300 ms request time-out is meant for small bodies, and a slow
    // machine could need longer for this one.
    S3ClientProvider provider(s3rver.endpoint(), s3rver.bucket(), S3rverProcess::kAccessKey,
                              S3rverProcess::kSecretKey, kTinyPause);
    const std::string content = randomBytes(20 * 1024 * 1024, 7);
    const std::string path = localFile("backup.zip", content);
    std::string url;
    ASSERT_TRUE(provider.uploadFile(path, "QuorbalMonitoring/backup.zip", url));
    const std::vector<char> downloaded = provider.GetObjectData("QuorbalMonitoring/backup.zip");
    // Checked before the contents, so that a short download is reported with its two sizes.
    ASSERT_EQ(downloaded.size(), content.size());
    EXPECT_TRUE(asString(downloaded) == content);  // not EXPECT_EQ: a mismatch would print 20 MB
}

TEST_F(S3ClientProviderTest, MissingKeyGivesEmptyBytesAndTheStorageError) {
    S3rverProcess s3rver;
    S3ClientProvider provider(s3rver.endpoint(), s3rver.bucket(), S3rverProcess::kAccessKey,
                              S3rverProcess::kSecretKey, kTinyPause, quickClient());
    // An empty stored object gives empty bytes too, so the log line is what tells a missing key
    // from an empty file.
    EXPECT_TRUE(provider.GetObjectData("QuorbalMonitoring/no such key+.bin").empty());
    EXPECT_EQ(logCount("GetObjectData failed: NoSuchKey - The specified key does not exist."), 1u);
}

TEST_F(S3ClientProviderTest, RejectedCredentialsFailEveryAttemptAndKeepTheFile) {
    S3rverProcess s3rver;
    S3ClientProvider provider(s3rver.endpoint(), s3rver.bucket(), "unknown-login", "password", kTinyPause,
                              quickClient());
    const std::string path = localFile("keep.txt", "content");
    // A preset value shows whether a failed upload writes to its output argument; an empty string
    // would not reveal that it had been cleared.
    std::string url = "unchanged";
    // The client's error lines go to stderr and the provider's own to the log. The capture
    // surrounds just the upload, and reading it also ends it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(provider.uploadFile(path, "k.txt", url));
    const std::string errors = testing::internal::GetCapturedStderr();

    const std::string line =
        "PutObject failed: InvalidAccessKeyId - The AWS Access Key Id you provided does not exist in our records.\n";
    size_t lines = 0;
    // Counts the occurrences by searching again one character after each hit. One line is due per
    // attempt, hence five.
    for (size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 5u) << errors;
    // The secret handed to the provider must not show up in what it prints.
    EXPECT_EQ(errors.find("password"), std::string::npos);
    EXPECT_EQ(url, "unchanged");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(logCount("uploadFile: all 5 attempts out, object key=k.txt;"), 1u);
}

TEST_F(S3ClientProviderTest, RefusingStorageGetsFiveAttemptsWithTheirLines) {
    // Port 0 lets the system choose a free port. It is read before the socket closes; afterwards
    // nobody listens there and connections are refused.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(probe.address().port());
    probe.close();
    S3ClientProvider provider(endpoint, "develop", "login", "password", kTinyPause, quickClient());
    const std::string path = localFile("image.jpg", "jpeg");
    std::string url;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(provider.uploadFile(path, "Images/s1.jpg", url));
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(logCount("S3 PutObject failed: bucket=develop, key=Images/s1.jpg, path=" + path), 5u);
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(logCount("Attempt " + std::to_string(attempt) + ": can't upload file in S3 (key=Images/s1.jpg);"), 1u);
    EXPECT_EQ(logCount("uploadFile: all 5 attempts out, object key=Images/s1.jpg;"), 1u);
    size_t lines = 0;
    // Searches for the fixed beginning only, leaving open the reason that follows the dash. The
    // client retries network errors internally, yet each attempt prints once: five lines, not one
    // for every connection tried.
    for (size_t at = errors.find("PutObject failed: NetworkError - "); at != std::string::npos;
         at = errors.find("PutObject failed: NetworkError - ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 5u) << errors;
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(S3ClientProviderTest, UnopenableLocalFileIsNeverSentAndPausesTheDefault300Ms) {
    FakeHttpPeer peer;
    peer.setDefault(ScriptedReply{});  // 200 to anything
    // Gives neither pause nor options, so the provider's defaults apply, which the timing below
    // relies on.
    S3ClientProvider provider(peer.baseUrl(), "develop", "login", "password");
    struct Row {
        std::string name;
        std::string path;
    };
    // A folder exists but cannot be sent as a file, so it has to fail just like a path that leads
    // nowhere.
    const std::vector<Row> rows = {{"missing file", folder_ + "/missing.log"}, {"a folder", folder_}};
    for (const auto& row : rows) {
        std::string url;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(provider.uploadFile(row.path, "logs/" + row.name, url)) << "case: " << row.name;
        // Five pauses of 300 ms make 1500 ms, so the last failed attempt is followed by a pause
        // too. Only a lower bound is checked, because a loaded machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500)) << "case: " << row.name;
        EXPECT_EQ(logCount("S3 PutObject failed: bucket=develop, key=logs/" + row.name + ", path=" + row.path), 5u)
            << "case: " << row.name;
        EXPECT_EQ(logCount("uploadFile: all 5 attempts out, object key=logs/" + row.name + ";"), 1u)
            << "case: " << row.name;
    }
    EXPECT_EQ(peer.requestCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(folder_));
}

TEST_F(S3ClientProviderTest, RefusedFirstAttemptThenStored) {
    FakeHttpPeer peer;
    int calls = 0;
    // The first request gets a 403, each later one the 200 that a fresh ScriptedReply stands for.
    // The counter is captured by reference, so it must live as long as the peer can call this.
    peer.on("PUT", "/develop/Images/s2.jpg", [&calls](const quorbal::Testing::RecordedRequest&) {
        ScriptedReply reply;
        if (++calls == 1) {
            reply.status = 403;
            reply.contentType = "application/xml";
            reply.body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
        }
        return reply;
    });
    // The extra slash checks that the address is tidied: the URL expected below has just one
    // before the bucket.
    S3ClientProvider provider(peer.baseUrl() + "/", "develop", "login", "password", kTinyPause, quickClient());
    const std::string path = localFile("s2.jpg", "jpeg bytes");
    std::string url;

    testing::internal::CaptureStderr();
    ASSERT_TRUE(provider.uploadFile(path, "Images/s2.jpg", url));
    // Compares the whole output, so the attempt that succeeds must print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PutObject failed: AccessDenied - Access Denied\n");

    EXPECT_EQ(url, peer.baseUrl() + "/develop/Images/s2.jpg");
    EXPECT_EQ(logCount("S3 PutObject failed: bucket=develop, key=Images/s2.jpg, path=" + path), 1u);
    EXPECT_EQ(logCount("Attempt 1: can't upload file in S3 (key=Images/s2.jpg);"), 1u);
    EXPECT_EQ(logCount("Success download file in S3. URL: " + url + ";"), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The client does not retry a 403 by itself, so two requests mean two attempts of the
    // provider. The last one must carry the full file again.
    ASSERT_EQ(peer.requestCount(), 2u);
    EXPECT_EQ(peer.lastRequest().body, "jpeg bytes");
}

TEST_F(S3ClientProviderTest, FailedDownloadsLogTheErrorAndGiveEmptyBytes) {
    struct Row {
        std::string name;
        ScriptedReply reply;
        std::string expectedLine;
    };
    ScriptedReply serverError;
    serverError.status = 500;
    serverError.contentType = "application/xml";
    serverError.body = "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>";
    ScriptedReply forbidden;
    forbidden.status = 403;
    forbidden.body = "";
    ScriptedReply hanging;
    // Three times the 300 ms request time-out, so the reply comes too late in every try.
    hanging.delayMs = 900;
    hanging.body = "late";
    const std::vector<Row> rows = {
        {"500 with an XML body", serverError, "GetObjectData failed: InternalError - We encountered an internal error."},
        {"403 without a body", forbidden, "GetObjectData failed: HTTP 403 - Forbidden"},
        {"storage that hangs", hanging, "GetObjectData failed: NetworkError - Timeout"},
    };
    for (const auto& row : rows) {
        FakeHttpPeer peer;
        peer.setDefault(row.reply);
        S3ClientProvider provider(peer.baseUrl(), "develop", "login", "password", kTinyPause, quickClient());
        EXPECT_TRUE(provider.GetObjectData("a/b").empty()) << "case: " << row.name;
        // The client sends a request answered with 500 several times, but the provider logs only
        // the final outcome, once.
        EXPECT_EQ(logCount(row.expectedLine), 1u) << "case: " << row.name;
    }
}

// An address the client cannot use leaves a provider all the same; each transfer then fails at once
// with its own line, nothing is sent and the local file stays.
TEST_F(S3ClientProviderTest, UnusableAddressFailsEachTransferWithItsLine) {
    for (const auto& row : quorbal::Testing::unusableStorageAddresses()) {
        // Declared outside the assertion because the provider is used after it, and built with
        // make_unique so that the construction itself can be checked for exceptions.
        std::unique_ptr<S3ClientProvider> provider;
        ASSERT_NO_THROW(provider = std::make_unique<S3ClientProvider>(row.address, "develop", "login", "password",
                                                                      kTinyPause, quickClient()))
            << "case: " << row.name;
        const auto reasons = quorbal::Testing::reportedStorageReasons(quorbal::Testing::logMessages());
        ASSERT_FALSE(reasons.empty()) << "case: " << row.name;
        // The log may still hold the reasons of earlier rows, so the newest one belongs to the
        // provider just made.
        const std::string reason = reasons.back();
        // A "*" marks a reason whose wording the table leaves open; it must still be reported and
        // reappear in the lines below.
        if (row.reason != "*") {
            EXPECT_EQ(reason, row.reason) << "case: " << row.name;
        }

        const std::string path = localFile("picture.jpg", "jpeg");
        for (int upload = 1; upload <= 2; ++upload) {
            std::string url = "unchanged";
            EXPECT_FALSE(provider->uploadFile(path, "Images/s1.jpg", url)) << "case: " << row.name;
            EXPECT_EQ(url, "unchanged") << "case: " << row.name;
            // The count grows by one with each call, 1 and then 2, so a call gives up straight
            // away without going through five attempts.
            EXPECT_EQ(logCount("uploadFile: file storage not usable (" + reason + "), object key=Images/s1.jpg;"),
                      static_cast<size_t>(upload))
                << "case: " << row.name;
        }
        EXPECT_TRUE(provider->GetObjectData("Backups/a.evo").empty()) << "case: " << row.name;
        EXPECT_EQ(logCount("GetObjectData failed: InvalidStorageAddress - " + reason), 1u) << "case: " << row.name;
        EXPECT_TRUE(std::filesystem::exists(path)) << "case: " << row.name;
        EXPECT_EQ(logCount("S3 PutObject failed: bucket=develop, key=Images/s1.jpg, path=" + path), 0u)
            << "case: " << row.name << ": no attempt was made";
        quorbal::Testing::removeTree(path);
    }
}

TEST_F(S3ClientProviderTest, DownloadBeyondItsBoundsFailsWithoutHoldingTheObject) {
    // Pieces of 64 KiB reach the 1 MiB limit below after 16 of them, which keeps the endless reply
    // quick.
    const std::string spaces(64 * 1024, ' ');
    S3ClientOptions smallObjects = quickClient();
    smallObjects.maxObjectBytes = 1024 * 1024;
    S3ClientOptions shortDeadline = quickClient();
    // Bounds the whole exchange, unlike the request time-out. A reply that sends a byte every 20
    // ms never leaves a gap of 300 ms, so only this deadline can end it.
    shortDeadline.deadline = std::chrono::milliseconds(300);
    struct Row {
        std::string name;
        std::string head;      // the body that follows never ends
        int pauseMs;           // between pieces of that body
        S3ClientOptions options;
        std::string expectedLine;
    };
    // The first length is 512 * 1024 * 1024 + 1, one byte over the default limit, and is known
    // from the header. The second reply announces no length, so its size shows only while bytes
    // arrive.
    const std::vector<Row> rows = {
        {"object announced above 512 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\n", 0, quickClient(),
         "GetObjectData failed: ObjectTooLarge - the reply body is larger than 536870912 bytes"},
        {"object without end", "HTTP/1.1 200 OK\r\n\r\n", 0, smallObjects,
         "GetObjectData failed: ObjectTooLarge - the reply body is larger than 1048576 bytes"},
        {"object that trickles", "HTTP/1.1 200 OK\r\n\r\n", 20, shortDeadline,
         "GetObjectData failed: NetworkError - Timeout: the exchange took longer than 300 ms"},
    };
    for (const auto& row : rows) {
        // A row with a pause sends single spaces to stay far below any size limit; the others send
        // large pieces without waiting.
        quorbal::Testing::RawReplyPeer storage(row.head, row.pauseMs > 0 ? std::string(" ") : spaces, row.pauseMs);
        S3ClientProvider provider(storage.baseUrl(), "develop", "login", "password", kTinyPause, row.options);
        EXPECT_TRUE(provider.GetObjectData("a/b").empty()) << "case: " << row.name;
        EXPECT_EQ(logCount(row.expectedLine), 1u) << "case: " << row.name;
    }
}

TEST_F(S3ClientProviderTest, LinkInThePlaceOfTheFileIsNeverUploaded) {
    FakeHttpPeer peer;
    const std::string secret = localFile("elsewhere.txt", "not for the storage");
    const std::string link = folder_ + "/s3.jpg";
    // The target is an ordinary readable file, so simply opening the link would work and send its
    // contents. The refusal therefore has to come from looking at the link itself.
    std::filesystem::create_symlink(secret, link);
    S3ClientProvider provider(peer.baseUrl(), "develop", "login", "password", kTinyPause, quickClient());
    std::string url;
    EXPECT_FALSE(provider.uploadFile(link, "Images/s3.jpg", url));
    EXPECT_EQ(peer.requestCount(), 0u);
    // The refusal is repeated on every attempt, and the constant keeps this count in step with the
    // provider.
    EXPECT_EQ(logCount("PutObject refused " + link + ": a symbolic link stands in its place"),
              static_cast<size_t>(S3ClientProvider::kUploadAttempts));
    // Neither the link nor the file it points to may be removed, as only a successful upload
    // deletes anything.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(secret));
}
