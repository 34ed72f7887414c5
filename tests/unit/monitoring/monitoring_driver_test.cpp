/*
 * Runs the monitoring driver with its real worker thread against a fake service on this machine
 * and judges it by the requests the service recorded and the lines written to the log. The first
 * group covers starting, stopping and the choice between developer and production mode, the second
 * the login and its failures, and the last the refresh of tokens. A test makes its log mark before
 * the action, waits for a number of requests, and mostly stops the driver before it reads the
 * results, since stopping waits for the running pass to end. The last group replaces the driver's
 * clock, so token lifetimes pass without real waiting.
 */
#include "monitoring_driver.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_data_provider.h"
#include "fake_monitoring_service.h"
#include "log_reader.h"
#include "wait_until.h"

namespace quorbal::Engine::Sync {
namespace {

using namespace std::chrono_literals;
using Testing::FakeMonitoringService;
using Route = Testing::MonitoringRoute;
using Testing::waitUntil;

// In milliseconds, 3600 * 1000. With an interval this long a worker makes its first pass and then
// waits for the rest of the test.
constexpr std::int64_t kHour = 3600000;
// The token clock counts in steps of 100 ns, so one second is 10,000,000 of them.
constexpr std::int64_t kTicksPerSecond = 10000000;
const std::string kSecret = "station-client-secret";

// Log messages written since this object was made.
class LogMark {
public:
    // Skips the messages that were there at construction and copies the rest. Each call reads the
    // log anew, so two calls can differ while a worker is still writing.
    std::vector<std::string> lines() const {
        const auto all = Testing::logMessages();
        return {all.begin() + static_cast<std::ptrdiff_t>(start_), all.end()};
    }
    bool has(const std::string& message) const {
        for (const auto& line : lines())
            if (line == message) return true;
        return false;
    }
    size_t count(const std::string& message) const {
        size_t found = 0;
        for (const auto& line : lines()) found += line == message ? 1 : 0;
        return found;
    }
    // For messages whose end varies, such as an error text from the network library.
    bool hasPrefix(const std::string& prefix) const {
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    // Taken when the object is made, so the mark must exist before the action whose lines it is to
    // find.
    size_t start_ = Testing::logMessages().size();
};

// The first pass of a worker goes out at once instead of after a random part of its interval.
MonitoringOptions firstPassAtOnce() {
    MonitoringOptions options;
    options.random = [] { return 0.0; };
    return options;
}

// The defaults suit a test of a single pass: an hour between passes and the secret that the log
// checks search for.
struct Start {
    std::string address;
    std::string port;
    std::int64_t intervalMs = kHour;
    std::string deviceId;
    std::string secret = kSecret;
};

// The first flag is false here; the tests that wait for a task fetch call start themselves and
// pass true. The driver does not keep the device alive, so a caller that wants it to last must
// hold its own pointer.
void startWorker(MonitoringDriver& driver, const Start& start,
                 const std::shared_ptr<DeviceDataProvider>& device = nullptr) {
    driver.start(start.address, start.port, false, false, start.intervalMs, start.secret, start.deviceId, "", nullptr,
                 nullptr, device);
}

Start at(const std::string& address, const std::string& port) {
    Start start;
    start.address = address;
    start.port = port;
    return start;
}

// The port is the one for tokens. In developer mode the remaining requests go to 8081 whatever is
// given here.
Start against(const FakeMonitoringService& service) {
    return at(service.address(), std::to_string(service.tokenPort()));
}

// Looks for the client secret and for every access token the service has issued. The mark must be
// older than the login, or the lines most likely to hold them are missed.
void expectNoSecretLogged(const LogMark& mark, const FakeMonitoringService& service) {
    for (const auto& line : mark.lines()) {
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        for (const auto& token : service.issuedAccessTokens()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// The service listens on two ports, so each recorded request tells which client sent it: tokens
// must arrive on the given port and all others on 8081. The driver is stopped before the requests
// are read, so none is added meanwhile.
TEST(MonitoringDriverLifecycle, DeveloperModeSendsTokensToThePortAndTheRestTo8081) {
    FakeMonitoringService::Options options;
    options.twoPorts = true;
    options.servicePort = FakeMonitoringService::kDeveloperServicePort;
    FakeMonitoringService service(options);
    MonitoringDriver driver(nullptr, firstPassAtOnce());
    const LogMark mark;
    Start start = against(service);
    start.deviceId = "station-1";
    startWorker(driver, start, std::make_shared<DeviceDataProvider>(nullptr));
    ASSERT_TRUE(service.waitForCount(Route::Token, 1, 10s));
    driver.stop();

    EXPECT_TRUE(driver.developerMode());
    EXPECT_TRUE(mark.has("developer_mode=true with service adress=http://127.0.0.1, so using different ports for "
                         "authorization(" + std::to_string(service.tokenPort()) + ") and main logic(8081);"));
    for (const auto& request : service.requests()) {
        EXPECT_TRUE(request.developerPaths) << request.path;
        EXPECT_EQ(request.port, request.route == Route::Token ? service.tokenPort() : 8081) << request.path;
        EXPECT_NE(request.route, Route::Unknown) << request.path;
    }
    EXPECT_EQ(driver.connectionStatus(), 0);
}

TEST(MonitoringDriverLifecycle, HttpsAddressUsesOneClientForEverything) {
    FakeMonitoringService::Options options;
    options.tls = true;
    FakeMonitoringService service(options);
    // The fake service shows its own certificate, and OpenSSL takes the file of trusted
    // certificates from this variable. It is set before the driver exists, so that no client is
    // made without it.
    setenv("SSL_CERT_FILE", service.certificateFile().c_str(), 1);
    MonitoringDriver driver(nullptr, firstPassAtOnce());
    const LogMark mark;
    // The status is -10002 as long as there is no access token and becomes 0 once a login has
    // brought one.
    EXPECT_EQ(driver.connectionStatus(), -10002);
    Start start = against(service);
    start.deviceId = "station-1";
    start.intervalMs = 20;
    // Attributes need a live camera driver; the task step proves the loop client instead.
    driver.start(start.address, start.port, true, false, start.intervalMs, kSecret, start.deviceId, "", nullptr,
                 nullptr, nullptr);
    // A second fetch proves a second pass. Together with the single token request checked below,
    // it shows that the later pass used the token it already had.
    ASSERT_TRUE(service.waitForCount(Route::GetTask, 2, 10s));
    driver.stop();
    unsetenv("SSL_CERT_FILE");

    EXPECT_FALSE(driver.developerMode());
    EXPECT_TRUE(mark.has("developer_mode=false with service adress=https://127.0.0.1, so using one rest client "
                         "instance, ignoring port;"));
    // No device was passed to start, so the attributes step has nothing to work with; the pass
    // says so and still goes on to the task step.
    EXPECT_TRUE(mark.has("device_data_provider_ expired, reinit required to continue event loop..."));
    EXPECT_EQ(service.requestCount(Route::Token), 1u) << "one login, then the token is valid";
    for (const auto& request : service.requests()) {
        EXPECT_FALSE(request.developerPaths) << request.path;
        EXPECT_EQ(request.port, service.tokenPort());
        if (request.route == Route::GetTask) {
            EXPECT_EQ(request.path, "/api/v1/devices/station-1/task");
            EXPECT_EQ(request.bearerToken(), service.lastAccessToken());
        }
    }
    EXPECT_EQ(driver.connectionStatus(), 0);
    EXPECT_TRUE(mark.has("No tasks available;"));
    expectNoSecretLogged(mark, service);
}

// The mode is settled before the port and the address are judged, so developerMode is checked even
// for a start that threw. The port text is converted in both modes: an https address does without
// the port, yet 99999999999 does not fit an int and still throws.
TEST(MonitoringDriverLifecycle, StartFailuresAndAnEmptyAddressLeaveNoWorker) {
    struct Row {
        const char* name;
        std::string address;
        std::string port;
        std::string error;  // empty: start returns
        bool developer;
    };
    const Row rows[] = {
        {"empty address", "", "443", "", true},
        {"port text without digits", "http://127.0.0.1", "abc", "invalid stoi argument", true},
        {"port beyond int", "https://127.0.0.1", "99999999999", "stoi argument out of range", false},
        // Only the first eight characters decide, case-sensitively; the bad port keeps any worker away.
        {"upper-case scheme", "HTTPS://127.0.0.1", "x", "invalid stoi argument", true},
    };
    for (const Row& row : rows) {
        MonitoringDriver driver(nullptr, firstPassAtOnce());
        const LogMark mark;
        if (row.error.empty()) {
            EXPECT_NO_THROW(startWorker(driver, at(row.address, row.port))) << "case: " << row.name;
        } else {
            try {
                startWorker(driver, at(row.address, row.port));
                ADD_FAILURE() << "case: " << row.name << " did not throw";
            } catch (const std::exception& error) {
                EXPECT_EQ(error.what(), row.error) << "case: " << row.name;
            }
        }
        EXPECT_EQ(driver.developerMode(), row.developer) << "case: " << row.name;
        // Only the empty address is reported by this line; a bad port leaves start through the
        // exception instead.
        EXPECT_EQ(mark.has("Can't start monitoring event loop, necessary settings not valid;"), row.error.empty())
            << "case: " << row.name;
        // Stopping is allowed when no worker was ever made. It logs that it waits but not that a
        // worker was destroyed, and that second line is how the test knows there was none.
        driver.stop();
        EXPECT_TRUE(mark.has("Waiting  for the end of the current loop()...;")) << "case: " << row.name;
        EXPECT_FALSE(mark.has("worker_ with loop() destroyed success;")) << "case: " << row.name << ": no worker";
    }
}

TEST(MonitoringDriverLifecycle, SecondStartJoinsTheFirstWorkerAndStopCutsAWaitShort) {
    FakeMonitoringService service;
    MonitoringDriver driver(nullptr, firstPassAtOnce());
    const LogMark mark;
    startWorker(driver, against(service));
    ASSERT_TRUE(service.waitForCount(Route::Token, 1, 10s));
    // Start joins the old worker before it returns, so the count on the next line needs no wait.
    startWorker(driver, against(service));
    EXPECT_EQ(mark.count("worker_ with loop() destroyed success;"), 1u);
    // A new start begins without a token: the second worker logs in again.
    ASSERT_TRUE(service.waitForCount(Route::Token, 2, 10s));

    const auto before = std::chrono::steady_clock::now();
    // The worker is in its hour-long wait by now, so a stop that did not wake it would miss the 5
    // s limit by far.
    driver.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the hour-long wait ends at once";
    EXPECT_EQ(mark.count("worker_ with loop() destroyed success;"), 2u);
    EXPECT_EQ(service.requestCount(Route::Token), 2u) << "each worker ran exactly one pass";
}

TEST(MonitoringDriverLifecycle, AttributesUpdateClearsTheSentFlag) {
    MonitoringDriver driver(nullptr, firstPassAtOnce());
    auto device = std::make_shared<DeviceDataProvider>(nullptr);
    const LogMark mark;
    // The empty address keeps any worker away, so nothing else touches the flag, but start still
    // remembers the device.
    startWorker(driver, at("", "443"), device);
    device->attributes_sent = true;
    driver.attributes_update();
    EXPECT_FALSE(device->attributes_sent);
    // This drops the only owner. The driver must then notice that the device is gone and log it
    // instead of using it.
    device.reset();
    driver.attributes_update();
    EXPECT_TRUE(mark.has("device_data_provider_ expired, can't exec attributes_update();"));
}

// One login attempt per row: the first pass runs it, stop() waits for that pass to end.
TEST(MonitoringDriverAuth, LoginFailuresFollowTheirTable) {
    // Each row scripts one reply to the login and lists what follows from it: the log lines,
    // whether the pass goes on and the status left behind. The status tells whether an access
    // token was kept, which can be so even when the login counts as failed.
    struct Row {
        const char* name;
        Testing::ScriptedReply reply;
        std::vector<std::string> lines;  // exact messages, or prefixes ending in "*"
        bool passGoesOn;
        int status;  // connectionStatus afterwards
    };
    FakeMonitoringService service;
    const std::string failed = "Failed to auth: ";
    const std::string again = ", try again on the next loop...";
    // The values given to tokenBody are raw JSON text: 17 is a number and "300" with its quotes a
    // string, each the wrong type for its member. An empty value leaves the member out, as in the
    // scope row.
    const std::vector<Row> rows = {
        {"status 401", FakeMonitoringService::reply(401, R"({"error":"unauthorized_client"})"),
         {"Auth error, http response code: 401, reason: Unauthorized",
          failed + "Authentication failed: Unauthorized" + again},
         true, -10002},
        {"empty body", FakeMonitoringService::reply(200, ""), {"Empty response from auth server"}, false, -10002},
        {"not JSON", FakeMonitoringService::reply(200, "<html>"), {failed + "reply is not JSON*"}, true, -10002},
        {"array", FakeMonitoringService::reply(200, "[]"), {failed + "reply is not a JSON object" + again}, true,
         -10002},
        {"access token not a string",
         FakeMonitoringService::reply(200, service.tokenBody({{"access_token", "17"}})),
         {failed + "*access_token*"}, true, -10002},
        // The members read before the bad one are kept, the access token among them.
        {"expires_in as a string", FakeMonitoringService::reply(200, service.tokenBody({{"expires_in", "\"300\""}})),
         {failed + "*expires_in*"}, true, 0},
        {"scope missing", FakeMonitoringService::reply(200, service.tokenBody({{"scope", ""}})),
         {failed + "*scope*"}, true, 0},
        {"connection cut", Testing::ScriptedReply{200, "", "", "", {}, 0, true}, {failed + "*"}, true, -10002},
        {"service hangs", Testing::ScriptedReply{200, "", "application/json", service.tokenBody(), {}, 3000, false},
         {failed + "*"}, true, -10002},
    };
    for (const Row& row : rows) {
        // The service is shared by all rows, so its record is emptied; the first token request
        // found below is then this row's own.
        service.clearRequests();
        // Every login of the row meets the same reply: a post refused for want of a token logs in
        // again within the pass, and a good token then would change the status read below.
        service.clearOverrides();
        service.scriptNext(Route::Token, row.reply, 20);
        MonitoringDriver::Options options = firstPassAtOnce();
        // Far below the 3000 ms delay of the row in which the service hangs, so that row ends in a
        // time-out and not in a late good reply.
        options.requestTimeout = 300ms;
        MonitoringDriver driver(nullptr, options);
        const LogMark mark;
        startWorker(driver, against(service));
        ASSERT_TRUE(service.waitForCount(Route::Token, 1, 10s)) << "case: " << row.name;
        driver.stop();

        for (const auto& expected : row.lines) {
            if (expected.back() == '*') {
                const std::string prefix = expected.substr(0, expected.find('*'));
                // For "Failed to auth: *access_token*" the prefix has 16 characters, and the 12
                // between the stars are the inner text. With a single star at the end nothing
                // follows the prefix, so the inner text is empty and is found in any line.
                const std::string inner =
                    expected.substr(prefix.size() + 1, expected.size() - prefix.size() - 2);
                // A line matches when it begins with the prefix, holds the inner text and ends
                // with the promise to try again. It must also be longer than prefix and ending
                // together, so a message without any reason does not pass.
                bool found = false;
                for (const auto& line : mark.lines())
                    found = found || (line.rfind(prefix, 0) == 0 && line.find(inner) != std::string::npos &&
                                      line.size() > prefix.size() + again.size() &&
                                      line.compare(line.size() - again.size(), again.size(), again) == 0);
                EXPECT_TRUE(found) << "case: " << row.name << ": " << expected;
            } else {
                EXPECT_TRUE(mark.has(expected)) << "case: " << row.name << ": " << expected;
            }
        }
        // Of the replies in the table, only the empty body ends the pass early, and this line in
        // the log is the sign of it.
        EXPECT_EQ(mark.has("Monitoring refresh token;"), !row.passGoesOn) << "case: " << row.name;
        EXPECT_EQ(driver.connectionStatus(), row.status) << "case: " << row.name;
        // A login sends exactly these three fields in this order. A refresh adds the refresh token
        // as a fourth, and the tests further down tell the two apart by that count.
        const auto form = service.requests(Route::Token).at(0).form();
        ASSERT_EQ(form.size(), 3u) << "case: " << row.name;
        EXPECT_EQ(form[0], std::make_pair(std::string("grant_type"), std::string("client_credentials")));
        EXPECT_EQ(form[1], std::make_pair(std::string("client_id"), std::string("device")));
        EXPECT_EQ(form[2], std::make_pair(std::string("client_secret"), kSecret));
        expectNoSecretLogged(mark, service);
    }
}

TEST(MonitoringDriverAuth, FailedLoginStillLetsThePassGoOnWithoutAToken) {
    FakeMonitoringService::Options options;
    options.tls = true;  // one client: in developer mode the loop would go to port 8081
    FakeMonitoringService service(options);
    setenv("SSL_CERT_FILE", service.certificateFile().c_str(), 1);
    service.scriptNext(Route::Token, FakeMonitoringService::reply(401));
    // The service would otherwise refuse the fetch for want of a token, and the driver would
    // answer that with another login. Switched off, the fetch is recorded as it was sent, with no
    // Authorization header.
    service.setRequireToken(false);
    MonitoringDriver driver(nullptr, firstPassAtOnce());
    Start start = against(service);
    start.deviceId = "station-1";
    driver.start(start.address, start.port, true, false, kHour, kSecret, start.deviceId, "", nullptr, nullptr,
                 nullptr);
    ASSERT_TRUE(service.waitForCount(Route::GetTask, 1, 10s));
    driver.stop();
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(service.requests(Route::GetTask).at(0).header("Authorization"), "");
}

// 0.0.0.0 is not this PC's loopback by the rule, yet a connection to it stays on this machine: the
// refusal is seen without a request that could leave it.
TEST(MonitoringDriverAuth, NoLoginOverPlainHttpOffThisPcUnlessAllowed) {
    FakeMonitoringService service;
    // The refused case must come first: both share one service, and the check that it received no
    // request at all would fail after an allowed login.
    for (const bool allowed : {false, true}) {
        MonitoringDriver driver(nullptr, firstPassAtOnce());
        const LogMark mark;
        // Set before start, because the first pass follows at once and already decides by it.
        driver.allowPlainHttpCredentials(allowed);
        startWorker(driver, at("http://0.0.0.0", std::to_string(service.tokenPort())));
        if (allowed) {
            ASSERT_TRUE(service.waitForCount(Route::Token, 1, 10s));
            EXPECT_EQ(service.requests(Route::Token).at(0).formField("client_secret"), kSecret);
        } else {
            // The refusal happens on the worker thread and leaves no request to wait for, so the
            // test watches the driver's last error instead. A direct call to authenticate must
            // then be refused as well.
            const auto withheld = [&] { return driver.health().lastError.find("credentials withheld") != std::string::npos; };
            ASSERT_TRUE(waitUntil(withheld, 10s));
            EXPECT_FALSE(driver.authenticate());
            EXPECT_TRUE(service.requests().empty());
            EXPECT_TRUE(mark.has("No login to the monitoring service at http://0.0.0.0: credentials withheld: plain "
                                 "HTTP to a host off this PC (plain_http_credentials_enable is off);"));
        }
        driver.stop();
    }
}

FakeMonitoringService::Options tlsOptions() {
    FakeMonitoringService::Options options;
    options.tls = true;
    return options;
}

// The token clock is the test's: expiry and refresh are checked without waiting for real time.
class MonitoringTokenClock : public ::testing::Test {
protected:
    MonitoringTokenClock() {
        setenv("SSL_CERT_FILE", service_.certificateFile().c_str(), 1);
        MonitoringDriver::Options options;
        // The worker reads the clock while the test moves it, which is why now_ is atomic.
        options.clock = [this] { return now_.load(); };
        options.requestTimeout = 2s;
        driver_ = std::make_unique<MonitoringDriver>(nullptr, options);
    }
    void TearDown() override {
        driver_->stop();
        unsetenv("SSL_CERT_FILE");
    }

    // Production mode, so that every pass ends with a task fetch that marks it.
    void startFast() {
        // With 5 ms between passes, many of them run within one test, and what happens to the
        // token depends on the test's clock alone.
        driver_->start(service_.address(), std::to_string(service_.tokenPort()), true, false, 5, kSecret, "station-1",
                       "", nullptr, nullptr, nullptr);
    }
    void advanceSeconds(std::int64_t seconds) { now_ += seconds * kTicksPerSecond; }
    // Waits for two more task fetches: at least one whole pass ran after this call.
    void letPassesRun() {
        // The first new fetch may belong to a pass that looked at the token before this call. The
        // second one comes from a pass that began later, so it has seen the current clock.
        const size_t fetched = service_.requestCount(Route::GetTask);
        ASSERT_TRUE(service_.waitForCount(Route::GetTask, fetched + 2, 10s));
    }

    std::atomic<std::int64_t> now_{1'700'000'000LL * kTicksPerSecond};
    FakeMonitoringService service_{tlsOptions()};
    // Declared last and so destroyed first, while the clock value and the service that the driver
    // uses still exist.
    std::unique_ptr<MonitoringDriver> driver_;
};

// A lifetime of 300 s less the margin of 60 leaves 240. At 239 s the old token is still used, and
// one second later, at exactly 240, it is refreshed.
TEST_F(MonitoringTokenClock, TokenIsRefreshedSixtySecondsBeforeItsLifetimeWithTheFourFields) {
    service_.setExpiresIn(300);
    startFast();
    ASSERT_TRUE(service_.waitForCount(Route::Token, 1, 10s));
    letPassesRun();  // the login's expiry comes from the clock before it moves
    // Read before the clock moves, because the reply to the refresh may bring a new one, and the
    // request must carry the one from the login.
    const std::string refreshToken = service_.lastRefreshToken();
    advanceSeconds(239);
    letPassesRun();
    EXPECT_EQ(service_.requestCount(Route::Token), 1u) << "still inside the 240 s window";

    advanceSeconds(1);
    ASSERT_TRUE(service_.waitForCount(Route::Token, 2, 10s));
    const auto form = service_.requests(Route::Token).at(1).form();
    const std::vector<std::pair<std::string, std::string>> expected = {{"grant_type", "client_credentials"},
                                                                       {"client_id", "device"},
                                                                       {"client_secret", kSecret},
                                                                       {"refresh_token", refreshToken}};
    EXPECT_EQ(form, expected);
    letPassesRun();
    EXPECT_EQ(service_.requestCount(Route::Token), 2u) << "the refreshed token holds for another 240 s";
}

// 60 s less the margin of 60 leaves nothing, so a new token is due again on the very next pass.
// Request 0 is the login with three fields; 1 to 3 are refreshes with four.
TEST_F(MonitoringTokenClock, ShortLifetimeRefreshesOnEveryPass) {
    service_.setExpiresIn(60);
    startFast();
    ASSERT_TRUE(service_.waitForCount(Route::Token, 4, 10s));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(service_.requests(Route::Token).at(i).form().size(), 4u) << i;
}

// Lifetimes far out of range stay within a year (and a negative one counts as none), so the expiry
// arithmetic never overflows.
TEST_F(MonitoringTokenClock, LifetimesOutOfRangeAreHeldToOneYear) {
    // 31,536,000 s. Less the 60 s margin the token holds for 31,535,940, so the first step below
    // stops one second short of that and the second one reaches it.
    constexpr std::int64_t kYear = 365LL * 24 * 3600;
    service_.setExpiresIn(std::numeric_limits<std::int64_t>::max());
    startFast();
    ASSERT_TRUE(service_.waitForCount(Route::Token, 1, 10s));
    letPassesRun();  // the login's expiry comes from the clock before it moves
    advanceSeconds(kYear - 61);
    letPassesRun();
    EXPECT_EQ(service_.requestCount(Route::Token), 1u) << "still inside a year less the margin";
    // Changed before the clock moves, so that the reply to the coming refresh already carries the
    // negative lifetime.
    service_.setExpiresIn(std::numeric_limits<std::int64_t>::min());
    advanceSeconds(1);
    ASSERT_TRUE(service_.waitForCount(Route::Token, 2, 10s)) << "a year less the margin has passed";
    // The refreshed token came with the most negative lifetime: already run out, refreshed on every pass.
    ASSERT_TRUE(service_.waitForCount(Route::Token, 4, 10s));
}

TEST_F(MonitoringTokenClock, RefreshRefusedFallsBackToAFullLogin) {
    startFast();
    ASSERT_TRUE(service_.waitForCount(Route::Token, 1, 10s));
    letPassesRun();  // the login's expiry comes from the clock before it moves
    // Only the next token request gets this reply. The order is then the login, the refused
    // refresh with four fields, and a fresh login with three.
    service_.scriptNext(Route::Token, FakeMonitoringService::reply(400, R"({"error":"invalid_grant"})"));
    const LogMark mark;
    advanceSeconds(300);
    ASSERT_TRUE(service_.waitForCount(Route::Token, 3, 10s));
    const auto requests = service_.requests(Route::Token);
    EXPECT_EQ(requests.at(1).form().size(), 4u);
    EXPECT_EQ(requests.at(2).form().size(), 3u) << "a login in the same pass";
    EXPECT_TRUE(mark.has("refresh token fails with http code: 400, reason: Bad Request, try to authenticate() "
                         "again..."));
    driver_->stop();  // the pass that logged in has ended
    // The refused refresh issued no token, so the second one in the list, at index 1, belongs to
    // the new login.
    EXPECT_TRUE(mark.has("Access token received and have size: " +
                         std::to_string(service_.issuedAccessTokens().at(1).size())));
}

TEST_F(MonitoringTokenClock, RefreshCutOffReachesTheLoopAndFreesTheTokenLock) {
    startFast();
    ASSERT_TRUE(service_.waitForCount(Route::Token, 1, 10s));
    letPassesRun();  // the login's expiry comes from the clock before it moves
    // A cut connection is handled differently from an error status: the failure ends up in the
    // loop and no login follows. The refresh token is kept, so the third request is again a
    // refresh with four fields.
    service_.scriptNext(Route::Token, Testing::ScriptedReply{200, "", "", "", {}, 0, true});
    const LogMark mark;
    advanceSeconds(300);
    // The next pass refreshes again, so the token lock was released after the failure.
    ASSERT_TRUE(service_.waitForCount(Route::Token, 3, 10s));
    EXPECT_TRUE(mark.hasPrefix("Auth error: "));
    EXPECT_EQ(service_.requests(Route::Token).at(2).form().size(), 4u);
}

}  // namespace
}  // namespace quorbal::Engine::Sync
