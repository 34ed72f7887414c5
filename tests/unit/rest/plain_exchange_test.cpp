// The client's plain connections read and write HTTP themselves: what goes on the wire and what is
// taken from a reply must be what the library's own client session sends and takes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "platform.h"
#include "restclient.h"

namespace {

using quorbal::Engine::REST::RawResponse;
using quorbal::Engine::REST::RestClient;

// The same two seconds that libraryGet gives its session, so both sides give up on a stalled reply
// after an equal wait.
constexpr std::chrono::milliseconds kTimeout{2000};

// Serves one fixed reply to every connection, written in pieces of `piece` bytes (0: all at once)
// with a pause between them so that each arrives in a read of its own; keeps every request received.
class PieceByPiecePeer {
public:
    PieceByPiecePeer(std::string reply, std::size_t piece)
        : reply_(std::move(reply)), piece_(piece), socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        // Sending to a connection the client has closed can raise SIGPIPE on POSIX, which by
        // default ends the process; serve() counts on an exception instead.
        quorbal::Platform::ignoreBrokenPipe();
        // Started last, when the members that serve() uses exist. The socket already listens, so a
        // client may connect before the first accept.
        thread_ = std::thread([this] { serve(); });
    }
    ~PieceByPiecePeer() {
        // The flag is read only between connections: the join waits for one poll of at most 20 ms,
        // or for the connection being served to finish.
        stop_ = true;
        thread_.join();
    }
    // The thread works through this, so the object must not be copied or moved.
    PieceByPiecePeer(const PieceByPiecePeer&) = delete;
    PieceByPiecePeer& operator=(const PieceByPiecePeer&) = delete;

    // The constructor binds to port 0, which lets the system choose a free port; this is the one
    // it chose.
    std::uint16_t port() const { return socket_.address().port(); }
    std::vector<std::string> requests() {
        // Returns a copy under the lock, because serve() may be appending at the same moment.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Finds the field in a lower-cased copy and reads the digits from the original at the same
    // offset; 18 is the length of the text searched for. A head with "Content-Length: 10" gives
    // 10, and one without the field gives 0, so a GET is complete at its blank line.
    static std::size_t bodyLength(const std::string& head) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::size_t at = lower.find("\r\ncontent-length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
    }

    void serve() {
        while (!stop_) {
            // A short wait instead of a blocking accept, so that stop_ is seen even when nobody
            // connects.
            if (!socket_.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
            try {
                Poco::Net::StreamSocket connection = socket_.acceptConnection();
                // A client that neither finishes its request nor closes ends in a time-out, caught
                // below, and the thread can then serve again or stop.
                connection.setReceiveTimeout(Poco::Timespan(2, 0));
                // Otherwise the system may join small writes into one segment, and the pieces
                // would not arrive separately.
                connection.setNoDelay(true);
                std::string received;
                char buffer[65536];
                std::size_t end = std::string::npos;
                // Reads until the head and its announced body are complete. With the blank line at
                // 146 and a length of 10, that takes 146 + 4 + 10 = 160 bytes. The search must
                // come first: the second condition uses the position it stores in end.
                while ((end = received.find("\r\n\r\n")) == std::string::npos ||
                       received.size() < end + 4 + bodyLength(received.substr(0, end + 2))) {
                    const int n = connection.receiveBytes(buffer, sizeof buffer);
                    if (n <= 0) break;
                    received.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Stored before the reply is sent, so a client that has its answer will find
                    // its request in requests(). A request cut short by a close is kept as far as
                    // it came.
                    requests_.push_back(received);
                }
                // A 12-byte reply in pieces of 5 goes out as 5, 5 and 2 bytes. The step is at
                // least 1, and an empty reply skips the loop, so the client sees only the close.
                const std::size_t step = piece_ == 0 ? std::max<std::size_t>(reply_.size(), 1) : piece_;
                for (std::size_t at = 0; at < reply_.size(); at += step) {
                    connection.sendBytes(reply_.data() + at, static_cast<int>(std::min(step, reply_.size() - at)));
                    if (piece_ != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                // Closes the sending direction alone: the client sees the end that a reply without
                // a length depends on, while this side can still read.
                connection.shutdownSend();
                // Until the client closes, so that no unread request byte resets the reply away.
                while (connection.receiveBytes(buffer, sizeof buffer) > 0) {
                }
            } catch (const Poco::Exception&) {
                // the client left first
            }
        }
    }

    std::string reply_;
    std::size_t piece_;
    Poco::Net::ServerSocket socket_;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    // Guards requests_ only; reply_ and piece_ do not change once the thread runs.
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// What a call ended with: the reply's parts, or the name of the exception it threw.
struct Outcome {
    // Empty when the call returned a reply; otherwise the other fields keep their defaults.
    std::string failure;
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
};

bool operator==(const Outcome& a, const Outcome& b) {
    // The failure counts too: when both calls throw, they must throw exceptions of the same name
    // to be equal.
    return a.failure == b.failure && a.status == b.status && a.reason == b.reason && a.headers == b.headers &&
           a.body == b.body;
}

// GoogleTest prints both outcomes with this when they differ. The body's size comes before its
// text, so a difference in unprintable or trailing bytes still shows.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (!outcome.failure.empty()) return out << "failed: " << outcome.failure;
    out << outcome.status << " " << outcome.reason << " [";
    for (const auto& [name, value] : outcome.headers) out << name << "=" << value << ";";
    return out << "] body " << outcome.body.size() << ": " << outcome.body;
}

// The library's own client session, as the client used it: no keep-alive, the same user agent, the
// body read to its end.
Outcome libraryGet(std::uint16_t port, const std::string& token = "", const std::string* body = nullptr) {
    Outcome outcome;
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(2, 0));
        session.setKeepAlive(false);
        // The pointer decides, not the text: a null body makes a GET, while an empty string would
        // make a POST of length 0.
        Poco::Net::HTTPRequest request(body ? "POST" : "GET", "/api/get_device_info", "HTTP/1.1");
        request.set("User-Agent", "Sightra-RESTClient");
        if (!token.empty()) request.set("Authorization", "Bearer " + token);
        if (body) {
            request.setContentType("application/json");
            request.setContentLength64(static_cast<Poco::Int64>(body->size()));
            session.sendRequest(request) << *body << std::flush;
        } else {
            session.sendRequest(request);
        }
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        outcome.status = response.getStatus();
        outcome.reason = response.getReason();
        // Assignment keeps the last value of a repeated name: "X-Dup: 1" followed by "X-Dup: 2"
        // leaves 2.
        for (const auto& header : response) outcome.headers[header.first] = header.second;
        // As the client always read a body: a failed read is a failure, not the body's end.
        in.exceptions(std::ios::badbit);
        Poco::StreamCopier::copyToString(in, outcome.body);
    } catch (const Poco::Exception& error) {
        // Starts afresh, because a body that fails halfway leaves the status and headers already
        // filled in. The other side may have thrown before handing over any of them, and the two
        // must still be equal.
        outcome = Outcome{error.name(), 0, {}, {}, {}};
    }
    return outcome;
}

Outcome clientGet(std::uint16_t port) {
    Outcome outcome;
    try {
        // Asks for the same path as libraryGet, through a new client each time, so nothing carries
        // over from an earlier case.
        const RawResponse response = RestClient("127.0.0.1", port, kTimeout).get("/api/get_device_info");
        outcome.status = response.status;
        outcome.reason = response.reason;
        outcome.headers = response.headers;
        outcome.body = response.body;
    } catch (const Poco::Exception& error) {
        outcome = Outcome{error.name(), 0, {}, {}, {}};
    }
    return outcome;
}

TEST(PlainExchange, RepliesAreTakenAsTheLibrarysSessionTakesThem) {
    std::string manyFields = "HTTP/1.1 200 OK\r\n";
    // 101 numbered fields and Content-Length make 102. The reply is otherwise well formed, so only
    // their number can make a difference.
    for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    manyFields += "Content-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::string reply;
    };
    // The rows hold no expected result: whatever libraryGet makes of a reply, failure included, is
    // what the client must make of it. The sizes of chunks are hexadecimal: 4, 5 and A in the row
    // with an extension add up to the 19 bytes "Wikipedia0123456789".
    const Case cases[] = {
        {"a length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"code\":0}"},
        {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"},
        {"no length: up to the close", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nuntil the end\r\n"},
        {"chunks with an extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\n"
                                     "pedia\r\nA\r\n0123456789\r\n0\r\n\r\n"},
        {"chunks cut by the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc"},
        {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n"},
        {"a chunk size with junk after it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2x\r\nok\r\n0\r\n\r\n"},
        {"a chunk size of nine digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000004\r\nWiki\r\n0\r\n\r\n"},
        {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nstray"},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\nstray"},
        {"a long header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'x') + "\r\nContent-Length: 0\r\n\r\n"},
        {"a line of one byte ends the head", "HTTP/1.1 200 OK\r\nX\nContent-Length: 2\r\n\r\nok"},
        {"a carriage return begins a line", "HTTP/1.1 200 OK\r\n\rjunk\r\nContent-Length: 2\r\n\r\nok"},
        {"folded and padded headers", "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc\r\nX-Pad:   v  \r\n"
                                      "Content-Length: 1\r\n\r\nz"},
        {"bare line feeds", "HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok"},
        {"blank lines before the status line", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"a line without a colon", "HTTP/1.1 200 OK\r\nnot a header\r\nContent-Length: 2\r\n\r\nok"},
        {"a status without reason", "HTTP/1.1 500\r\nContent-Length: 3\r\n\r\nbad"},
        {"a repeated header", "HTTP/1.1 200 OK\r\nX-Dup: 1\r\nX-Dup: 2\r\nContent-Length: 0\r\n\r\n"},
        {"an encoded word", "HTTP/1.1 200 OK\r\nX-Word: =?UTF-8?Q?caf=C3=A9?=\r\nContent-Length: 0\r\n\r\n"},
        {"too many header fields", manyFields},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nok"},
        {"not HTTP", "this is not HTTP\r\n\r\n"},
        {"a version too long", "HTTP/1.1.1.1 200 OK\r\n\r\n"},
        {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"a status that is no number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"},
        {"a reason too long", "HTTP/1.1 200 " + std::string(600, 'r') + "\r\nContent-Length: 0\r\n\r\n"},
        {"a field name too long", "HTTP/1.1 200 OK\r\n" + std::string(300, 'n') + ": v\r\nContent-Length: 0\r\n\r\n"},
        {"a status line cut by a lone CR", "HTTP/1.1 200 OK\rX\r\nContent-Length: 0\r\n\r\n"},
        {"tabs between the words", "HTTP/1.1\t200\tFine\r\nContent-Length: 2\r\n\r\nok"},
        {"closed without a reply", ""},
        {"closed within the head", "HTTP/1.1 200 OK\r\nContent-Le"},
    };
    for (const Case& row : cases) {
        // Pieces of five cut the reply without regard to its structure, the first being just
        // "HTTP/", so the client must carry an unfinished line or chunk over from one read to the
        // next.
        for (const std::size_t piece : {std::size_t{0}, std::size_t{5}}) {
            // One peer answers both calls in turn. It accepts the second connection only after it
            // is done with the first.
            PieceByPiecePeer peer(row.reply, piece);
            const Outcome library = libraryGet(peer.port());
            EXPECT_EQ(clientGet(peer.port()), library) << "case: " << row.name << ", pieces of " << piece;
        }
    }
}

TEST(PlainExchange, AnyThreeDigitStatusIsReturnedAsSent) {
    // Codes the library's status enumeration does not reach come back as numbers all the same.
    for (const int status : {299, 599, 624, 999}) {
        PieceByPiecePeer peer("HTTP/1.1 " + std::to_string(status) + " Odd\r\nContent-Length: 4\r\n\r\nbody", 0);
        // The expected values are written out here instead of being taken from libraryGet.
        const RawResponse response = RestClient("127.0.0.1", peer.port(), kTimeout).get("/");
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.reason, "Odd") << "status " << status;
        EXPECT_EQ(response.body, "body") << "status " << status;
    }
}

TEST(PlainExchange, RequestsGoOutAsTheLibrarysSessionSendsThem) {
    struct Case {
        const char* name;
        std::string token;
        std::size_t bodySize;  // 0: a GET
    };
    const Case cases[] = {
        {"a GET", "", 0},
        {"a GET with a token", "abc", 0},
        {"a small body, one send", "", 10},
        {"a body of several segments, one send", "t", 30000},
        {"a body sent in pieces", "", 200000},
    };
    for (const Case& row : cases) {
        PieceByPiecePeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0);
        // The JSON text of a string: the body is that text, quotes included.
        const std::string text(row.bodySize >= 2 ? row.bodySize - 2 : 0, 'b');
        // A bodySize of 10 gives eight letters between two quotes. The letter b needs no escaping
        // in JSON, so this should match what postJson sends byte for byte.
        const std::string body = row.bodySize == 0 ? "" : "\"" + text + "\"";
        RestClient client("127.0.0.1", peer.port(), kTimeout);
        // Set even when empty: libraryGet sends no Authorization for an empty token, and the
        // comparison below expects the same of the client.
        client.setToken(row.token);
        const RawResponse reply = row.bodySize == 0 ? client.get("/api/get_device_info")
                                                    : client.postJson("/api/get_device_info", boost::json::value(text));
        EXPECT_EQ(reply.body, "ok") << "case: " << row.name;
        // Called second, so requests[0] is the client's and requests[1] the library's. Its outcome
        // is not needed, only the request it leaves with the peer. Sharing one peer also keeps the
        // port in the Host header the same.
        libraryGet(peer.port(), row.token, row.bodySize == 0 ? nullptr : &body);
        const std::vector<std::string> requests = peer.requests();
        // Stops the test before the indexing below if a request is absent, and also shows a
        // request sent twice.
        ASSERT_EQ(requests.size(), 2u) << "case: " << row.name;
        EXPECT_EQ(requests[0], requests[1]) << "case: " << row.name;
        // Counts what follows the blank line, whose four bytes are taken off as well: 160 bytes
        // with the blank line at 146 leave 10. This catches a body missing from both requests
        // alike, which their equality would not show.
        EXPECT_EQ(requests[0].size() - requests[0].find("\r\n\r\n") - 4, body.size()) << "case: " << row.name;
    }
}

}  // namespace
