#include "monitoring_driver.h"

#include <future>
#include <random>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include "agent_utils.h"
#include "call_abort.h"
#include "credential_transport.h"
#include "delivery_memory.h"
#include "device_data_provider.h"
#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "log_text.h"
#include "monitoring_text.h"
#include "task_handler_interface.h"

namespace quorbal::Engine::Sync {
namespace {

// Port of service_client_, which takes the loop's requests in developer mode; the configured port
// then serves the main client.
constexpr int kDeveloperServicePort = 8081;
constexpr int kNotConnected = -10002;
// Stands in until start builds the real clients; requests through it are refused before they leave.
constexpr const char* kPlaceholderAddress = "http://127.0.0.1";

ServicePace::Random seededRandom() {
    // Shared because std::function needs a copyable callable: copies of it draw from one sequence
    // instead of repeating it. The generator has no locking of its own.
    auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

std::optional<std::string> headerValue(const REST::RawResponse& reply, const std::string& name) {
    for (const auto& [key, value] : reply.headers) {
        // HTTP header names ignore case, so "retry-after" matches "Retry-After". The first match
        // wins.
        if (Poco::icompare(key, name) == 0) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string errorText(const std::exception& error) {
    // Poco's what() returns only the exception's class text; displayText() adds the message.
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return Utils::logText(poco->displayText());
    return Utils::logText(error.what());
}

std::int64_t MonitoringDriver::systemTicks() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // 1.5 s after the epoch gives 15000000 ticks.
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MonitoringDriver::MonitoringDriver(Test::StoreAccess* store, Options options)
    : main_client_(kPlaceholderAddress, 0, options.requestTimeout),
      service_client_(kPlaceholderAddress, 0, options.requestTimeout),
      store_(store),
      delivery_memory_(std::make_shared<DeliveryMemory>()),
      options_(std::move(options)) {
    // Both functions are handed to ServicePace, so empty ones must be replaced before it is built.
    if (!options_.clock) options_.clock = &MonitoringDriver::systemTicks;
    if (!options_.random) options_.random = seededRandom();
    pace_ = std::make_unique<ServicePace>(options_.clock, options_.random);
    initTaskHandlers();
}

MonitoringDriver::~MonitoringDriver() {
    // Destroying a std::thread that is still joinable terminates the process, so the worker has to
    // be joined first.
    stop();
}

void MonitoringDriver::start(const std::string& serviceAddress, const std::string& servicePort, bool gettingTasks,
                             bool imageSending, std::int64_t requestFrequency, const std::string& clientSecret,
                             const std::string& deviceId, const std::string& predictionDataFolder,
                             const std::shared_ptr<S3ClientProvider>& s3ClientProvider,
                             const std::shared_ptr<ITaskHandlerProvider>& taskHandlerProvider,
                             const std::shared_ptr<DeviceDataProvider>& deviceDataProvider) {
    stop();
    auto logger = LogHolder::instance().logger();
    std::lock_guard<std::mutex> loopLock(loop_mutex_);

    settings_ = MonitoringSettings{serviceAddress, servicePort,  gettingTasks, imageSending, requestFrequency,
                                   clientSecret,   deviceId,     predictionDataFolder};
    s3_client_provider_ = s3ClientProvider;
    task_handler_provider_ = taskHandlerProvider;
    {
        std::lock_guard<std::mutex> deviceLock(device_mutex_);
        device_data_provider_ = deviceDataProvider;
    }
    if (taskHandlerProvider) taskHandlerProvider->setAttributesUpdate([this] { attributes_update(); });
    {
        // A token of an earlier start belongs to the clients (and maybe the service) being replaced.
        std::lock_guard<std::mutex> tokenLock(token_mutex_);
        token_ = TokenState{};
        token_held_ = false;
        token_expiry_ = 0;
    }

    {
        std::unique_lock<std::shared_mutex> clients(clients_mutex_);
        clients_ready_ = false;
    }
    const bool developer = serviceAddress.compare(0, 8, "https://") != 0;
    developer_mode_ = developer;
    credentials_withheld_ = false;
    // The login goes where the main client connects; the token it brings goes to the same host.
    const auto withholdUnlessSafe = [&](const REST::RestClient& client) {
        credentials_withheld_ = !Utils::credentialsMayTravel(client.baseUri().getScheme(), client.baseUri().getHost(),
                                                            plain_http_credentials_);
        if (credentials_withheld_)
            logger->warn("No login to the monitoring service at {}: {};", Utils::logText(serviceAddress),
                         Utils::kCredentialsWithheld);
    };
    if (developer) {
        const int port = Utils::parseDecimalInt(servicePort);
        logger->info(
            "developer_mode={} with service adress={}, so using different ports for authorization({}) and main "
            "logic({});",
            developer, Utils::logText(serviceAddress), port, kDeveloperServicePort);
        if (!serviceAddress.empty()) {
            REST::RestClient main(serviceAddress, port, options_.requestTimeout);
            withholdUnlessSafe(main);
            {
                std::unique_lock<std::shared_mutex> clients(clients_mutex_);
                main_client_ = std::move(main);
            }
            REST::RestClient service(serviceAddress, kDeveloperServicePort, options_.requestTimeout);
            std::unique_lock<std::shared_mutex> clients(clients_mutex_);
            service_client_ = std::move(service);
            clients_ready_ = true;
        }
    } else {
        logger->info("developer_mode={} with service adress={}, so using one rest client instance, ignoring port;",
                     developer, Utils::logText(serviceAddress));
        REST::RestClient main(serviceAddress, Utils::parseDecimalInt(servicePort), options_.requestTimeout);
        withholdUnlessSafe(main);
        std::unique_lock<std::shared_mutex> clients(clients_mutex_);
        main_client_ = std::move(main);
        clients_ready_ = true;
    }

    if (serviceAddress.empty()) {
        logger->warn("Can't start monitoring event loop, necessary settings not valid;");
        return;
    }
    running_ = true;
    pace_->spreadNextPass();
    // The worker's calls, and only its own, end with this start's stop.
    call_abort_ = std::make_shared<REST::CallAbort>();
    std::promise<void> ended;
    loop_ended_ = ended.get_future();
    worker_ = std::thread([this, abort = call_abort_, ended = std::move(ended)]() mutable {
        const REST::CallAbort::Binding binding(abort);
        loop();
        ended.set_value();
    });
}

void MonitoringDriver::setDeliverySettings(const DeliverySettings& settings) {
    std::lock_guard<std::mutex> loopLock(loop_mutex_);
    delivery_ = settings;
}

void MonitoringDriver::allowPlainHttpCredentials(bool allowed) {
    std::lock_guard<std::mutex> loopLock(loop_mutex_);
    plain_http_credentials_ = allowed;
}

void MonitoringDriver::shareDeliveryMemory(std::shared_ptr<DeliveryMemory> memory) {
    std::lock_guard<std::mutex> loopLock(loop_mutex_);
    // A null is ignored, since authenticate() uses the pointer without checking it.
    if (memory) delivery_memory_ = std::move(memory);
}

void MonitoringDriver::stop() noexcept {
    try {
        // Cleared before the wake-ups, so that a woken worker finds the flag already down.
        running_ = false;
        auto logger = LogHolder::instance().logger();
        logger->info("Waiting  for the end of the current loop()...;");
        // A pass in progress may end by itself within a grace (a task's confirmation goes out); past
        // it, its call in progress is ended: a service that took a request and never answers would
        // otherwise hold a restart, an exit or a change of settings for the call's whole time-out.
        loop_wake_.notify_all();
        // Before the first start the future is not valid and the wait is skipped. After a finished
        // stop it stays ready, so a repeated stop() does not wait the grace again.
        if (loop_ended_.valid() && loop_ended_.wait_for(kStopGrace) == std::future_status::timeout && call_abort_)
            call_abort_->abort();
        // Passing through the loop lock means the worker is either waiting or not yet at its check of the
        // running flag, so the wake-up below cannot fall between the two.
        { std::lock_guard<std::mutex> loopLock(loop_mutex_); }
        loop_wake_.notify_all();
        // Covers a driver that was not started or is already stopped. Calling join() on such a
        // thread would throw.
        if (!worker_.joinable()) return;
        worker_.join();
        worker_ = std::thread();
        logger->info("worker_ with loop() destroyed success;");
    } catch (const std::exception& error) {
        LogHolder::instance().logger()->error("stop() exception: {};", error.what());
    }
}

std::shared_ptr<DeviceDataProvider> MonitoringDriver::deviceDataProvider() const {
    std::lock_guard<std::mutex> deviceLock(device_mutex_);
    // Null once the provider's owner has let go of it, so callers have to test the result.
    return device_data_provider_.lock();
}

void MonitoringDriver::attributes_update() {
    const auto provider = deviceDataProvider();
    if (!provider) {
        LogHolder::instance().logger()->error("device_data_provider_ expired, can't exec attributes_update();");
        return;
    }
    provider->attributes_sent = false;
}

int MonitoringDriver::connectionStatus() const {
    // Judged by the token alone: no request is made, so 0 does not prove that the service can be
    // reached now.
    return token_held_ ? 0 : kNotConnected;
}

MonitoringDriver::Health MonitoringDriver::health() const {
    // Taken under the lock so that the error text and its time belong to the same noteError()
    // call.
    std::lock_guard<std::mutex> lock(health_mutex_);
    return {token_held_, last_pass_, last_error_, last_error_at_, pace_->currentHold(), pace_->consecutiveFailures()};
}

void MonitoringDriver::noteFailure(const std::string& text) {
    std::lock_guard<std::mutex> lock(health_mutex_);
    last_error_ = text;
    last_error_at_ = std::chrono::system_clock::now();
}

void MonitoringDriver::noteError(const std::string& text) {
    pass_failed_ = true;
    noteFailure(text);
}

std::string MonitoringDriver::devicePath(std::initializer_list<std::string> segments) const {
    std::string path = developer_mode_ ? "/v1/devices/" : "/api/v1/devices/";
    path += settings_.device_id;
    // Copied by value because the slashes are trimmed in place. Outside developer mode, device id
    // "7" with segments "/data/", "" and "x" gives "/api/v1/devices/7/data/x". One slash is
    // removed from each side, and a segment left empty is dropped.
    for (std::string segment : segments) {
        if (!segment.empty() && segment.front() == '/') segment.erase(0, 1);
        if (!segment.empty() && segment.back() == '/') segment.pop_back();
        if (!segment.empty()) path += "/" + segment;
    }
    return path;
}

REST::RawResponse MonitoringDriver::onLoopClient(
    const std::function<REST::RawResponse(const REST::RestClient&)>& call) const {
    // A shared lock lets requests run side by side. It is held for the whole call, because the
    // client is used by reference and start() may assign a new one.
    std::shared_lock<std::shared_mutex> clients(clients_mutex_);
    if (!clients_ready_) throw Poco::Net::NetException("no monitoring service address set");
    return call(developer_mode_ ? service_client_ : main_client_);
}

bool MonitoringDriver::held() const {
    // Asks the same hold as paced(), so a caller can skip work without having to catch its
    // exception.
    return pace_->hold("monitoring").has_value();
}

REST::RawResponse MonitoringDriver::paced(bool mainClient,
                                          const std::function<REST::RawResponse(const REST::RestClient&)>& call) {
    // Refused before anything is sent, and outside the try block, so a held request is not counted
    // as another failure.
    if (const auto hold = pace_->hold("monitoring"))
        throw Poco::Net::NetException("held back: " + hold->reason);
    REST::RawResponse reply;
    try {
        reply = mainClient ? onMainClient(call) : onLoopClient(call);
    } catch (...) {
        // Whatever is thrown counts as no reply, including the refusal for a missing address.
        pace_->noteNoReply();
        throw;
    }
    // Error statuses are reported to the pace and then returned, not thrown, so callers must check
    // the status themselves.
    pace_->noteReply("monitoring", reply.status, headerValue(reply, "Retry-After"));
    return reply;
}

REST::RawResponse MonitoringDriver::onMainClient(
    const std::function<REST::RawResponse(const REST::RestClient&)>& call) const {
    std::shared_lock<std::shared_mutex> clients(clients_mutex_);
    if (!clients_ready_) throw Poco::Net::NetException("no monitoring service address set");
    // Unlike onLoopClient(), this ignores developer mode: the token requests go to the configured
    // port in both modes.
    return call(main_client_);
}

}  // namespace quorbal::Engine::Sync
