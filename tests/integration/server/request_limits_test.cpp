/*
 * Checks the bounds the server puts on a request: the size of a JSON body or upload, the memory
 * used for a discarded body, the time to arrive and the connections of one peer. The first tests
 * use the camera fixture as it stands; later ones start a server with timings(), which derived
 * fixtures override to move the deadlines. Many requests announce more than they send, which
 * leaves the server waiting. Log lines and file removal can come after the client sees its
 * connection end, so the deadline tests poll for them.
 */
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "data_folders.h"
#include "log_reader.h"
#include "process_memory.h"
#include "streaming_client.h"
#include "temp_home.h"
#include "timed_server_fixture.h"
#include "wait_until.h"

namespace quorbal::Testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
const char* const kOk = R"({"code":0})";

// The framing text must end each of its header lines with CRLF, because the CRLF added after it is
// the blank line that closes the head.
std::string head(const std::string& method, const std::string& target, const std::string& framing,
                 const std::string& contentType = "application/json") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + contentType +
           "\r\n" + framing + "\r\n";
}

std::string lengthHeader(std::uint64_t length) {
    return "Content-Length: " + std::to_string(length) + "\r\n";
}

// The files in the private temporary folder, with their modes.
std::vector<std::pair<std::string, unsigned>> temporaryFiles() {
    std::vector<std::pair<std::string, unsigned>> files;
    const std::string folder = getTemporaryFolder();
    for (const auto& name : listFolder(folder)) {
        struct stat info {};
        stat((folder + name).c_str(), &info);
        // The mask keeps the permission, set-id and sticky bits and drops the file type, so a
        // private file compares as plain 0600.
        files.emplace_back(name, static_cast<unsigned>(info.st_mode & 07777));
    }
    return files;
}

// Must stay above kUploadType, which is built from it: these constants are initialised in order of
// definition.
const std::string kBoundary = "Zq81boundary";
const std::string kUploadType = "multipart/form-data; boundary=" + kBoundary;

std::string partHead() {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n\r\n";
}

std::string partTail() {
    return "\r\n--" + kBoundary + "--\r\n";
}

class RequestLimits : public CameraServerFixture {
protected:
    std::string setting(const std::string& key) {
        const auto reply = call("POST", "/api/agent/get_config", R"({"keys":[")" + key + R"("]})");
        return reply.body;
    }
};

TEST_F(RequestLimits, AJsonBodyOverOneMebibyteIs413AndTheRouteNeverRuns) {
    const std::string before = setting("device_port");
    const size_t rebuilds = logCount("Monitoring started after reinit;");
    const std::string oversized = R"({"device_port":"1","id":"x","pad":")" + std::string(2 * kMiB, 'p') + R"("})";
    const struct {
        const char* name;
        std::string target;
        bool chunkedBody;
    } rows[] = {
        {"agent route, length announced", "/api/agent/set_config", false},
        {"agent route, chunked", "/api/agent/set_config", true},
        {"camera route, length announced", "/api/delete_item", false},
        {"camera route, chunked", "/api/delete_item", true},
        {"monitoring route", "/api/monitoring/devices", false},
    };
    for (const auto& row : rows) {
        // Held by a shared pointer so that copies of the source drain the same text. Each row gets
        // a fresh copy, since sending empties it.
        auto text = std::make_shared<std::string>(oversized);
        // Hands out 64 KiB at a time and returns false when nothing is left: 2 MiB plus the few
        // bytes around the padding make 33 blocks if all are taken.
        BodySource body = [text](std::string& block) {
            if (text->empty()) return false;
            block = text->substr(0, 64 * 1024);
            text->erase(0, block.size());
            return true;
        };
        // The chunked form announces no total, so the excess can be found only by counting what
        // arrives; with a length it is known from the head.
        const auto reply = row.chunkedBody
                               ? streamingExchange(server_->boundPort(),
                                                   head("POST", row.target, "Transfer-Encoding: chunked\r\n"),
                                                   chunked(body))
                               : streamingExchange(server_->boundPort(),
                                                   head("POST", row.target, lengthHeader(oversized.size())), body);
        EXPECT_EQ(reply.status, 413) << "case: " << row.name;
        EXPECT_EQ(reply.reason, "Payload Too Large") << "case: " << row.name;
        EXPECT_TRUE(reply.body.empty()) << "case: " << row.name;
        EXPECT_FALSE(reply.hasHeader("Content-Length")) << "case: " << row.name;
    }
    EXPECT_EQ(camera_.requestCount(), 0u);
    EXPECT_EQ(setting("device_port"), before);
    EXPECT_EQ(logCount("Monitoring started after reinit;"), rebuilds);
}

TEST_F(RequestLimits, AJsonBodyOfExactlyOneMebibyteIsServed) {
    const std::string prefix = R"({"logging_level":")";
    const std::string suffix = R"("})";
    // The prefix takes 18 bytes and the suffix 2, so the value gets 1048576 - 20 = 1048556 and the
    // whole body is one MiB to the byte.
    const std::string level(kMiB - prefix.size() - suffix.size(), 'v');
    const auto reply = call("POST", "/api/agent/set_config", prefix + level + suffix);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":0,"data":null})");
    EXPECT_NE(setting("logging_level").find(level), std::string::npos);
}

TEST_F(RequestLimits, AnUnroutedBodyIsDiscardedWithoutBeingKept) {
    // Warm up the connection machinery so that its first allocations do not count.
    EXPECT_EQ(httpRequest(server_->boundPort(), "POST", "/nowhere", std::string(kMiB, 'w'), "text/plain").status, 404);
    const auto before = residentMemory(getpid());
    // Reset after the warm-up, so that the peak read later covers this request and not the earlier
    // 1 MiB body.
    ASSERT_TRUE(resetPeakMemory(getpid()));

    const auto reply = streamingExchange(server_->boundPort(),
                                         head("POST", "/nowhere/at/all", lengthHeader(100 * kMiB), "text/plain"),
                                         fillerBody(100 * kMiB));
    const auto after = residentMemory(getpid());
    EXPECT_EQ(reply.status, 404);
    // The server runs in the test's own process, so the figure includes the client side too. The
    // body is 102400 KiB and the allowance 8192, so keeping even a tenth of it would fail.
    EXPECT_LT(after.peakKiB - before.currentKiB, 8 * 1024) << "peak " << after.peakKiB << " KiB, before "
                                                           << before.currentKiB << " KiB";
}

TEST_F(RequestLimits, UploadsPassThroughAPrivateFileThatIsRemovedOnEveryPath) {
    std::vector<std::vector<std::pair<std::string, unsigned>>> seenByCamera;
    std::mutex seenMutex;
    int cameraStatus = 200;
    camera_.setDefault([&](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(seenMutex);
        // Listed while the camera is answering, when the upload's file must still be there; after
        // the reply the folder is expected to be empty.
        seenByCamera.push_back(temporaryFiles());
        return ScriptedReply{cameraStatus, "", "application/json", kOk, {}};
    });
    const std::string image(3 * kMiB + 17, '\x7f');
    const std::string body = partHead() + image + partTail();

    // Sent: the camera saw one private file while the upload was on its way.
    auto reply = call("POST", "/api/offline_upgrade", body, kUploadType);
    EXPECT_EQ(reply.body, R"({"code":0,"data":null})");
    ASSERT_EQ(seenByCamera.size(), 1u);
    ASSERT_EQ(seenByCamera[0].size(), 1u);
    EXPECT_EQ(seenByCamera[0][0].second, 0600u);
    const auto sent = camera_.lastRequest().body;
    const auto start = sent.find("\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    // After the image come CRLF and two dashes, the boundary, and 4 more bytes for the closing
    // dashes and CRLF. The boundary is RestClient's own, not the one the test sent.
    EXPECT_EQ(sent.size() - start - 4, image.size() + std::string("\r\n--").size() +
                                           std::string(Engine::REST::RestClient::kMultipartBoundary).size() + 4);
    EXPECT_EQ(sent.compare(start + 4, image.size(), image), 0);
    EXPECT_TRUE(temporaryFiles().empty());

    // The first failure reaches the camera, whose status comes back as the code. The second stops
    // before the camera, which is why the camera has seen 2 uploads at the end: the one accepted
    // and the one it refused.
    const struct {
        const char* name;
        std::string body;
        std::string expected;
    } failures[] = {
        {"the camera refuses", body, R"({"code":503,"data":null})"},
        {"no closing delimiter", partHead() + image, R"({"code":-6210,"data":null})"},
    };
    cameraStatus = 503;
    for (const auto& failure : failures) {
        reply = call("POST", "/api/import_template", failure.body, kUploadType);
        EXPECT_EQ(reply.body, failure.expected) << "case: " << failure.name;
        EXPECT_TRUE(temporaryFiles().empty()) << "case: " << failure.name;
    }

    // Over the upload limit: refused before anything is stored.
    reply = streamingExchange(server_->boundPort(),
                              head("POST", "/api/offline_upgrade", lengthHeader(513 * kMiB), kUploadType),
                              fillerBody(kMiB));
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_EQ(seenByCamera.size(), 2u);
}

// A server of its own with a short deadline, so that the test does not wait the real one out.
class RequestDeadline : public TimedServerFixture {
protected:
    // Called from SetUp and not from a constructor, so timings() reaches the derived fixture's
    // version and a derived class needs no set-up of its own.
    void SetUp() override { startServer(timings()); }
    virtual Engine::Test::ServerTimings timings() const {
        Engine::Test::ServerTimings timings;
        timings.requestDeadline = 1s;
        timings.stopGrace = 200ms;
        return timings;
    }

    // Sends the bytes and waits for the server to close; what it answered, if anything.
    std::string holdOpen(const std::string& bytes) {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port()));
        // Far longer than the deadlines under test: a server that did not close would end in a
        // timeout exception and a failed test, not a hang.
        socket.setReceiveTimeout(Poco::Timespan(30, 0));
        socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        // An orderly close makes receiveBytes return 0 and ends the loop, so an empty result means
        // closed without a byte of reply.
        std::string received;
        char buffer[4096];
        int count = 0;
        while ((count = socket.receiveBytes(buffer, sizeof(buffer))) > 0) received.append(buffer, count);
        return received;
    }
};

TEST_F(RequestDeadline, AClientThatDoesNotFinishItsRequestInTimeIsCutWithoutAReply) {
    // The second row sends 20 of its 40 announced bytes. The third sends a whole 5-byte chunk, but
    // neither the CRLF after it nor the final zero chunk.
    const struct {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"header never ends", "POST /api/agent/set_config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"},
        {"body never ends", head("POST", "/api/agent/set_config", lengthHeader(40)) + R"({"logging_level":"de)"},
        {"chunked body never ends", head("POST", "/api/delete_item", "Transfer-Encoding: chunked\r\n") + "5\r\n{\"id\""},
    };
    const auto setting = [this] {
        return httpRequest(port(), "POST", "/api/agent/get_config", R"({"keys":["logging_level"]})").body;
    };
    const std::string before = setting();
    const std::string cutLine = "Request from 127.0.0.1:";
    for (const auto& row : rows) {
        EXPECT_EQ(holdOpen(row.bytes), "") << "case: " << row.name;
    }
    const auto cuts = [&cutLine] {
        size_t count = 0;
        for (const auto& message : logMessages())
            if (message.rfind(cutLine, 0) == 0 &&
                message.find(" did not arrive whole in time; connection closed;") != std::string::npos)
                ++count;
        return count;
    };
    // A line is written just after its connection was shut, so the client may be first to know.
    EXPECT_TRUE(waitUntil([&] { return cuts() >= 3; }, 10s)) << cuts() << " lines";
    EXPECT_EQ(camera_.requestCount(), 0u);
    EXPECT_EQ(setting(), before);
}

// A head deadline well within the request deadline.
class HeadDeadline : public RequestDeadline {
protected:
    // Keeps the parent's stop grace and leaves 1.2 s between the two deadlines, so a cut can be
    // put down to one or the other.
    Engine::Test::ServerTimings timings() const override {
        Engine::Test::ServerTimings timings = RequestDeadline::timings();
        timings.requestDeadline = 1500ms;
        timings.headDeadline = 300ms;
        return timings;
    }
};

TEST_F(HeadDeadline, AHeadThatTricklesIsCutAtTheShorterHeadDeadline) {
    const std::string headCut = " did not arrive in time; connection closed;";
    const auto cuts = [&headCut] {
        size_t count = 0;
        for (const auto& message : logMessages())
            if (message.rfind("Request head from 127.0.0.1:", 0) == 0 && message.find(headCut) != std::string::npos)
                ++count;
        return count;
    };
    EXPECT_EQ(holdOpen("GET /api/get_calib HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "), "");
    // A line is written just after its connection was shut, so the client may be first to know.
    EXPECT_TRUE(waitUntil([&] { return cuts() == 1; }, 10s));
    // A head that is in leaves the body the whole request's deadline.
    EXPECT_EQ(holdOpen(head("POST", "/api/agent/set_config", lengthHeader(40)) + "{"), "");
    // Still one after the second connection, which stayed open past 300 ms with its head complete:
    // the head deadline no longer applied to it.
    EXPECT_EQ(cuts(), 1u);
    EXPECT_EQ(logCount("Incoming POST request to /api/agent/set_config;"), 2u) << "the set-up's and the held one";
    const auto wholeCuts = [] {
        size_t count = 0;
        for (const auto& message : logMessages())
            if (message.rfind("Request from 127.0.0.1:", 0) == 0 &&
                message.find(" did not arrive whole in time; connection closed;") != std::string::npos)
                ++count;
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return wholeCuts() == 1; }, 10s)) << "the held body ran to the whole request's deadline";
}

// The server's own limits, and deadlines long enough never to end a connection of the test.
class ConnectionShare : public RequestDeadline {
protected:
    // Starts from the default timings and not the parent's, so the parent's 1 s deadline does not
    // end the held connections.
    Engine::Test::ServerTimings timings() const override {
        Engine::Test::ServerTimings timings;
        timings.headDeadline = 30s;
        timings.stopGrace = 200ms;
        return timings;
    }
};

TEST_F(ConnectionShare, APeerHoldsSixteenConnectionsAtOnceAndTheNextIs503) {
    const std::string held = "Incoming POST request to /api/agent/set_config;";
    const size_t before = logCount(held);
    std::vector<Poco::Net::StreamSocket> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connectFrom("127.0.0.1", port()));
        // One byte of an announced 100 keeps the connection occupied: the server has the head,
        // logs it and waits for the other 99.
        const std::string partial = head("POST", "/api/agent/set_config", lengthHeader(100)) + "{";
        clients.back().sendBytes(partial.data(), static_cast<int>(partial.size()));
    }
    // Without this wait the seventeenth connection could be counted before one of the sixteen.
    ASSERT_TRUE(waitUntil([&] { return logCount(held) == before + 16; }, 10s)) << "all sixteen are being served";

    const std::string request = "GET /api/agent/check_connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto seventeenth = connectFrom("127.0.0.1", port());
    const auto refused = exchangeOn(seventeenth, request);
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.body.empty());
    auto otherPeer = connectFrom("127.0.0.2", port());
    EXPECT_EQ(exchangeOn(otherPeer, request).status, 200) << "another peer has a share of its own";

    // One held connection leaves: its place is free again once the server has seen it go.
    clients.front().close();
    // Each poll opens a new connection, because a refused one cannot be tried again.
    EXPECT_TRUE(waitUntil(
        [&] {
            auto again = connectFrom("127.0.0.1", port());
            return exchangeOn(again, request).status == 200;
        },
        10s));
}

TEST_F(RequestDeadline, AnUploadCutAtTheDeadlineLeavesNoFileBehind) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port()));
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    // One MiB and the part head, out of an announced 10 MiB: enough to start the file, too little
    // to finish it.
    const std::string start = head("POST", "/api/offline_upgrade", lengthHeader(10 * kMiB), kUploadType) + partHead() +
                              std::string(kMiB, 'u');
    socket.sendBytes(start.data(), static_cast<int>(start.size()));
    // Without this check the empty folder below could also mean that no file was ever made.
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().size() == 1; }, 10s)) << "the upload is being stored";
    char buffer[256];
    EXPECT_EQ(socket.receiveBytes(buffer, sizeof(buffer)), 0) << "cut without a reply";
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); }, 10s));
    EXPECT_EQ(camera_.requestCount(), 0u);
}

TEST_F(RequestDeadline, TimeSpentOnTheReplyDoesNotCount) {
    camera_.on("POST", "/api/set_time", ScriptedReply{200, "", "application/json", kOk, {}, 1500});
    // The small request is in at once; the fixture's 1 s deadline bounds its arrival, and the
    // reply is not held to it.
    const auto reply = httpRequest(port(), "POST", "/api/set_time", R"({"sec":1,"usec":2})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":0,"data":null})");
}

TEST_F(RequestDeadline, StopAbortsTheConnectionsStillOpenAfterTheGrace) {
    const std::string headerIn = "Incoming POST request to /api/agent/set_config;";
    const size_t earlier = logCount(headerIn);
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    // Fewer than the 32 workers: every client is being served, none waits in the queue.
    for (int i = 0; i < 30; ++i) {
        // Two peers, each within its share of connections.
        auto socket = std::make_unique<Poco::Net::StreamSocket>(connectFrom(i % 2 == 0 ? "127.0.0.1" : "127.0.0.2", port()));
        // Even clients stop inside the head and odd ones 1 byte into a body of 100, 15 of each, so
        // each peer stays under its share of 16. Unfinished heads log no such line, hence the wait
        // for 15 and not 30.
        const std::string partial = i % 2 == 0 ? std::string("GET /api/get_calib HTTP/1.1\r\nHo")
                                               : head("POST", "/api/agent/set_config", lengthHeader(100)) + "{";
        socket->sendBytes(partial.data(), static_cast<int>(partial.size()));
        socket->setReceiveTimeout(Poco::Timespan(30, 0));
        clients.push_back(std::move(socket));
    }
    // The 15 whose header is in are being served.
    ASSERT_TRUE(waitUntil([&] { return logCount(headerIn) == earlier + 15; }, 10s));
    server_->stop();
    server_.reset();
    for (auto& client : clients) {
        char buffer[256];
        int count = -1;
        try {
            count = client->receiveBytes(buffer, sizeof(buffer));
        } catch (const Poco::Net::ConnectionResetException&) {
            // A reset counts as closed, like an orderly end; a timeout is not caught here and
            // fails the test.
            count = 0;
        }
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
}  // namespace quorbal::Testing
