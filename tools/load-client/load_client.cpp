// sightra-load: an HTTP load generator for the benchmark scripts. Every request goes on a fresh
// connection and ends when the server closes it, so framed and unframed replies cost the client
// the same. Loopback only. Prints one line:
//   requests/s p50_ms p99_ms errors non_2xx rounds/s failed_rounds
// where requests/s and the latencies count 2xx replies only (a refusal is no answer); errors are
// failed connections and non_2xx the other replies.
// With --per-address K the connections come from 127.0.0.1, 127.0.0.2, ... K to an address, as
// clients of several addresses would (a server may limit the connections of one address);
// --from ADDRESS starts them at another loopback address.
// With --silent the connections send nothing: each is kept until the server closes it and then
// opened again (with --pace-ms, at most that often). The line is then:
//   opened closed_by_server refused still_open errors
// With --pace-ms each connection starts a request (or a road's round) at most that often, as a till
// does; with --round-times the line is instead the time of a whole round (or request), from its start:
//   rounds p50_ms p99_ms max_ms failed_rounds
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string path;  // one GET per request; empty in road mode
    bool road = false;  // get_result, then result_feedback with the sid it handed out
    int connections = 32;
    int threads = 2;
    double seconds = 10;
    int paceMs = 0;  // 0: the next request as soon as the last one ends
    bool roundTimes = false;
    int perAddress = 0;  // 0: every connection from `from`
    std::uint32_t from = INADDR_LOOPBACK;  // host order
    bool silent = false;
};

struct Totals {
    std::vector<std::uint32_t> latenciesUs;
    std::vector<std::uint32_t> roundsUs;  // whole rounds; single requests outside road mode
    std::uint64_t errors = 0;
    std::uint64_t non2xx = 0;
    std::uint64_t rounds = 0;
    std::uint64_t failedRounds = 0;
    // Silent mode.
    std::uint64_t opened = 0;
    std::uint64_t closedByServer = 0;
    std::uint64_t refused = 0;
    std::uint64_t stillOpen = 0;
};

// Finds `"key":"value"` and returns value; empty when absent.
std::string jsonText(const std::string& text, const char* key) {
    // A plain text search, not a JSON parser: it needs compact JSON without a space after the
    // colon, takes the first match and does not undo escapes. The opening quote in the needle
    // keeps "id" from matching inside "sid": {"sid":"a1","id":"7"} gives "7" for id.
    const std::string needle = std::string("\"") + key + "\":\"";
    const size_t at = text.find(needle);
    if (at == std::string::npos) return {};
    const size_t start = at + needle.size();
    const size_t end = text.find('"', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

struct Slot {
    std::uint32_t source = INADDR_LOOPBACK;
    int fd = -1;
    bool connected = false;
    Clock::time_point started;
    Clock::time_point roundStarted;
    Clock::time_point due;  // a paced slot waits until then for its next round
    bool waiting = false;
    std::string request;
    size_t written = 0;
    std::string reply;
    bool feedbackNext = false;
    std::string sid;
    std::string id;
};

class Worker {
public:
    // `first` numbers this worker's first connection among all, which picks its source address.
    Worker(const Options& options, int first, int connections, Clock::time_point stopAt)
        : options_(options), slots_(static_cast<size_t>(connections)), stopAt_(stopAt) {
        for (size_t i = 0; i < slots_.size(); ++i) {
            const int index = first + static_cast<int>(i);
            slots_[i].source = options_.from + static_cast<std::uint32_t>(options_.perAddress > 0 ? index / options_.perAddress : 0);
        }
    }

    void run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            std::perror("epoll_create1");
            std::exit(1);
        }
        for (auto& slot : slots_) begin(slot);
        std::vector<epoll_event> events(slots_.size());
        while (Clock::now() < stopAt_) {
            const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs());
            for (int i = 0; i < ready; ++i) step(*static_cast<Slot*>(events[static_cast<size_t>(i)].data.ptr));
            startDue();
        }
        for (auto& slot : slots_) {
            if (slot.fd < 0) continue;
            if (options_.silent) {
                ++totals.stillOpen;
            } else {
                // A round cut off by the end counts with its time so far: a stalled one must show.
                roundDone(slot);
            }
            close(slot.fd);
        }
        close(epoll_);
    }

    Totals totals;

private:
    // Until the next paced slot is due, at most 100 ms.
    int waitMs() const {
        auto wait = std::chrono::milliseconds(100);
        const auto now = Clock::now();
        for (const auto& slot : slots_) {
            if (!slot.waiting) continue;
            // Rounding up matters: 0.4 ms left would become a timeout of 0 and the loop would spin
            // until the slot is due, while 2.3 ms becomes 3. An overdue slot is raised to zero,
            // because a negative timeout would make epoll_wait block without limit.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(slot.due - now, Clock::duration{})));
        }
        return static_cast<int>(wait.count());
    }

    void startDue() {
        const auto now = Clock::now();
        for (auto& slot : slots_) {
            // The stop time is tested again here because it may have passed during the wait, and a
            // new request should not start after it.
            if (!slot.waiting || slot.due > now || now >= stopAt_) continue;
            slot.waiting = false;
            begin(slot);
        }
    }

    std::string nextRequest(Slot& slot) const {
        if (!options_.road) {
            // "Connection: close" makes the server's close mark the end of the reply, which is
            // what step waits for.
            return "GET " + options_.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        }
        if (!slot.feedbackNext) {
            return "GET /api/get_result HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        }
        // sid and id come from the preceding get_result reply and go in just as jsonText cut them
        // out. Content-Length below is taken from the finished body, so the two stay in step.
        const std::string body =
            R"({"sid":")" + slot.sid + R"(","id":")" + slot.id + R"(","method_of_selection":"recognition"})";
        return "POST /api/result_feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    void begin(Slot& slot) {
        slot.request = nextRequest(slot);
        slot.written = 0;
        slot.reply.clear();
        slot.connected = false;
        slot.started = Clock::now();
        if (!slot.feedbackNext) slot.roundStarted = slot.started;
        slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.fd < 0) {
            std::perror("socket");
            std::exit(1);
        }
        if (slot.source != INADDR_LOOPBACK) {
            // The port is picked at connect, so that short connections from one address do not run
            // out of ports as bind alone would.
            const int one = 1;
            setsockopt(slot.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(slot.source);
            if (bind(slot.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) < 0) {
                std::perror("bind");
                std::exit(1);
            }
        }
        if (options_.silent) ++totals.opened;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
            fail(slot);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = &slot;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event);
    }

    // For requests that got no usable HTTP reply. A failed round is counted here only if the
    // feedback request was the one that broke; a broken get_result shows in errors alone. Clearing
    // feedbackNext makes the slot start over with a new round.
    void fail(Slot& slot) {
        ++totals.errors;
        if (options_.road && slot.feedbackNext) ++totals.failedRounds;
        slot.feedbackNext = false;
        finish(slot);
    }

    void finish(Slot& slot) {
        // Closing the socket also removes it from the epoll set, so no separate delete is needed.
        close(slot.fd);
        slot.fd = -1;
        if (Clock::now() >= stopAt_) return;
        // The pace is measured from the round's start, not its end: at 200 ms, a round that took
        // 50 ms is followed by a wait of 150 ms, and one that took 250 ms is due at once. Between
        // the two requests of a road round there is no pause.
        if (options_.paceMs > 0 && !slot.feedbackNext) {
            slot.due = slot.roundStarted + std::chrono::milliseconds(options_.paceMs);
            slot.waiting = true;
            return;
        }
        begin(slot);
    }

    void roundDone(const Slot& slot) {
        // 32 bits of microseconds hold about 71 minutes.
        totals.roundsUs.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.roundStarted).count()));
    }

    void step(Slot& slot) {
        if (!slot.connected) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) return fail(slot);
            slot.connected = true;
            if (options_.silent) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.ptr = &slot;
                epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
                return;
            }
        }
        if (options_.silent) return silentStep(slot);
        if (slot.written < slot.request.size()) {
            const ssize_t n = send(slot.fd, slot.request.data() + slot.written, slot.request.size() - slot.written,
                                   MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) return;
                return fail(slot);
            }
            slot.written += static_cast<size_t>(n);
            if (slot.written < slot.request.size()) return;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = &slot;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
            return;
        }
        const ssize_t n = readAvailable(slot);
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) return fail(slot);
        complete(slot);
    }

    // Appends what the socket holds to the slot's reply; the last recv's result: 0 when the peer
    // closed, -1 on an error (errno EAGAIN once everything there was read).
    static ssize_t readAvailable(Slot& slot) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = recv(slot.fd, buffer, sizeof buffer, 0);
            if (n <= 0) return n;
            slot.reply.append(buffer, static_cast<size_t>(n));
        }
    }

    // The server ended a silent connection: a reply first (a refusal) or a plain close.
    void silentStep(Slot& slot) {
        if (readAvailable(slot) < 0 && errno == EAGAIN) return;
        if (slot.reply.empty()) {
            ++totals.closedByServer;
        } else {
            ++totals.refused;
        }
        finish(slot);
    }

    void complete(Slot& slot) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.started);
        if (slot.reply.compare(0, 5, "HTTP/") != 0 || slot.reply.size() < 12) return fail(slot);
        const int status = std::atoi(slot.reply.c_str() + 9);
        if (status < 200 || status > 299) {
            ++totals.non2xx;
        } else {
            totals.latenciesUs.push_back(static_cast<std::uint32_t>(elapsed.count()));
        }
        if (options_.road) {
            const size_t bodyAt = slot.reply.find("\r\n\r\n");
            const std::string body = bodyAt == std::string::npos ? std::string() : slot.reply.substr(bodyAt + 4);
            if (slot.feedbackNext) {
                slot.feedbackNext = false;
                if (status == 200 && body.find("\"code\":0") != std::string::npos) {
                    ++totals.rounds;
                    roundDone(slot);
                } else {
                    ++totals.failedRounds;
                }
            } else {
                slot.sid = jsonText(body, "sid");
                slot.id = jsonText(body, "id");
                slot.feedbackNext = status == 200 && !slot.sid.empty() && !slot.id.empty();
                if (!slot.feedbackNext) ++totals.failedRounds;
            }
        } else if (status >= 200 && status <= 299) {
            roundDone(slot);
        }
        finish(slot);
    }

    const Options& options_;
    std::vector<Slot> slots_;
    Clock::time_point stopAt_;
    int epoll_ = -1;
};

void usage() {
    std::fprintf(stderr,
                 "usage: sightra-load --port N (--get PATH | --road | --silent) [--connections N] [--threads N]\n"
                 "                    [--seconds S] [--pace-ms MS] [--round-times] [--per-address K] [--from 127.x.y.z]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--road") {
            options.road = true;
        } else if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--round-times") {
            options.roundTimes = true;
        } else if (!more) {
            usage();
        } else if (arg == "--port") {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--get") {
            options.path = argv[++i];
        } else if (arg == "--connections") {
            options.connections = std::atoi(argv[++i]);
        } else if (arg == "--threads") {
            options.threads = std::atoi(argv[++i]);
        } else if (arg == "--seconds") {
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--pace-ms") {
            options.paceMs = std::atoi(argv[++i]);
        } else if (arg == "--per-address") {
            options.perAddress = std::atoi(argv[++i]);
        } else if (arg == "--from") {
            in_addr address{};
            if (inet_pton(AF_INET, argv[++i], &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) usage();
            options.from = ntohl(address.s_addr);
        } else {
            usage();
        }
    }
    const int modes = (options.path.empty() ? 0 : 1) + (options.road ? 1 : 0) + (options.silent ? 1 : 0);
    if (options.port <= 0 || options.port > 65535 || modes != 1 || options.connections < 1 || options.threads < 1 ||
        options.seconds <= 0 || options.paceMs < 0 || options.perAddress < 0 ||
        (options.perAddress > 0 && (options.from & 0xff) + static_cast<std::uint32_t>((options.connections - 1) / options.perAddress) > 254)) {
        usage();
    }
    options.threads = std::min(options.threads, options.connections);
    return options;
}

// The input must be sorted in ascending order. The index is the fraction of the count, rounded
// down: for 4 samples, 0.5 gives index 2, the third value. The cap keeps a fraction of 1 inside
// the vector, and without samples the result is 0.
double percentileMs(const std::vector<std::uint32_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const auto started = Clock::now();
    const auto stopAt = started + std::chrono::microseconds(static_cast<std::int64_t>(options.seconds * 1e6));
    std::vector<std::unique_ptr<Worker>> workers;
    int first = 0;
    for (int t = 0; t < options.threads; ++t) {
        const int share = options.connections / options.threads + (t < options.connections % options.threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(options, first, share, stopAt));
        first += share;
    }
    std::vector<std::thread> threads;
    for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    Totals all;
    for (auto& worker : workers) {
        const Totals& part = worker->totals;
        all.latenciesUs.insert(all.latenciesUs.end(), part.latenciesUs.begin(), part.latenciesUs.end());
        all.roundsUs.insert(all.roundsUs.end(), part.roundsUs.begin(), part.roundsUs.end());
        all.errors += part.errors;
        all.non2xx += part.non2xx;
        all.rounds += part.rounds;
        all.failedRounds += part.failedRounds;
        all.opened += part.opened;
        all.closedByServer += part.closedByServer;
        all.refused += part.refused;
        all.stillOpen += part.stillOpen;
    }
    if (options.silent) {
        std::printf("%llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(all.opened),
                    static_cast<unsigned long long>(all.closedByServer), static_cast<unsigned long long>(all.refused),
                    static_cast<unsigned long long>(all.stillOpen), static_cast<unsigned long long>(all.errors));
        return 0;
    }
    std::sort(all.latenciesUs.begin(), all.latenciesUs.end());
    if (options.roundTimes) {
        std::sort(all.roundsUs.begin(), all.roundsUs.end());
        std::printf("%zu %.3f %.3f %.3f %llu\n", all.roundsUs.size(), percentileMs(all.roundsUs, 0.5),
                    percentileMs(all.roundsUs, 0.99), all.roundsUs.empty() ? 0.0 : all.roundsUs.back() / 1000.0,
                    static_cast<unsigned long long>(all.failedRounds + (options.road ? 0 : all.errors + all.non2xx)));
        return 0;
    }
    std::printf("%.1f %.3f %.3f %llu %llu %.1f %llu\n", static_cast<double>(all.latenciesUs.size()) / seconds,
                percentileMs(all.latenciesUs, 0.5), percentileMs(all.latenciesUs, 0.99),
                static_cast<unsigned long long>(all.errors), static_cast<unsigned long long>(all.non2xx),
                static_cast<double>(all.rounds) / seconds, static_cast<unsigned long long>(all.failedRounds));
    return 0;
}
